#include "app/updater/update_bundle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/fd.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "common/text_failure.h"

namespace quarn::app {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// The parent folder and last component of a path (trailing slashes ignored).
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash + 1 == p.size()) return std::nullopt;
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  return std::pair{parent, p.substr(slash + 1)};
}

std::expected<BundleManifest, std::string> read_manifest_at(int root_fd) {
  UniqueFd fd(::openat(root_fd, std::string(kBundleManifestName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return text_failure("the bundle has no readable bundle.json");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
    return text_failure("the bundle's bundle.json is not a small regular file");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text_failure("the bundle's bundle.json could not be read");
    got += static_cast<std::size_t>(n);
  }
  auto doc = json::parse_object(text);
  if (!doc) return text_failure("the bundle's bundle.json is not valid: " + doc.error().message);
  json::ObjectReader reader(*doc, json::Unknown::Ignore, "bundle.json");
  BundleManifest manifest{reader.string("identifier"), reader.string("version")};
  if (auto done = reader.finish(); !done)
    return text_failure("the bundle's bundle.json is not valid: " + done.error().message);
  return manifest;
}

bool executable_file_at(int root_fd, std::string_view relative) {
  struct stat st {};
  return ::fstatat(root_fd, std::string(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// One path test of the install on exit.
bool path_replaceable(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    // A file system that has no such flags cannot set them either.
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0;
}

// --- tar extraction ---

std::string_view field(const std::uint8_t* header, std::size_t offset, std::size_t length) {
  const char* p = reinterpret_cast<const char*>(header + offset);
  std::size_t n = 0;
  while (n < length && p[n] != '\0') ++n;
  return {p, n};
}

std::optional<std::uint64_t> octal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
    any = true;
  }
  for (; i < text.size(); ++i)
    if (text[i] != ' ') return std::nullopt;
  if (!any) return std::nullopt;
  return value;
}

bool checksum_ok(const std::uint8_t* header, std::uint64_t expected) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == expected;
}

// The components of an entry's path inside the tree; none when it would leave the tree.
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The value of `key` in a pax extended header's records ("<length> <key>=<value>\n" each);
// none when it is absent. A record that does not parse is a damaged archive.
std::expected<std::optional<std::string>, std::string> pax_value(std::string_view records,
                                                                 std::string_view key) {
  std::optional<std::string> found;
  while (!records.empty()) {
    std::size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0)
      return text_failure("the update archive is damaged");
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || length > records.size())
        return text_failure("the update archive is damaged");
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
      return text_failure("the update archive is damaged");
    std::string_view record = records.substr(space + 1, length - space - 2);
    std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return text_failure("the update archive is damaged");
    if (record.substr(0, equals) == key) found = std::string(record.substr(equals + 1));
    records.remove_prefix(length);
  }
  return found;
}

class Extractor {
 public:
  explicit Extractor(int root_fd) : root_fd_(root_fd) {}

  std::expected<void, std::string> run(std::span<const std::uint8_t> archive) {
    std::size_t at = 0;
    bool ended = false;
    // The name a GNU long-name entry or a pax extended header gives the entry that follows.
    std::optional<std::string> long_name;
    while (at + kBlock <= archive.size()) {
      const std::uint8_t* header = archive.data() + at;
      if (std::all_of(header, header + kBlock, [](std::uint8_t b) { return b == 0; })) {
        ended = true;
        break;
      }
      auto sum = octal(field(header, 148, 8));
      if (!sum || !checksum_ok(header, *sum)) return text_failure("the update archive is damaged");
      auto size = octal(field(header, 124, 12));
      auto mode = octal(field(header, 100, 8));
      if (!size || !mode) return text_failure("the update archive is damaged");
      std::string name(field(header, 0, 100));
      if (field(header, 257, 5) == "ustar") {
        std::string prefix(field(header, 345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      at += kBlock;
      if (*size > archive.size() - at) return text_failure("the update archive is truncated");
      auto data = archive.subspan(at, static_cast<std::size_t>(*size));
      at += static_cast<std::size_t>((*size + kBlock - 1) / kBlock * kBlock);
      if (at > archive.size()) at = archive.size();

      char type = static_cast<char>(header[156]);
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (type == 'L') {  // GNU: the next entry's whole name, NUL-terminated
        if (data.size() > kMaxEntryName)
          return text_failure("the update archive has too long a name");
        long_name = std::string(text.substr(0, text.find('\0')));
        continue;
      }
      if (type == 'x') {  // pax: records for the next entry; its path is the one used here
        if (data.size() > kMaxEntryName * 4)
          return text_failure("the update archive has too long a name");
        auto path = pax_value(text, "path");
        if (!path) return std::unexpected(path.error());
        if (*path) long_name = std::move(**path);
        continue;
      }
      if (type == 'g' || type == 'K') continue;  // global records; a link's long target
      if (long_name) name = std::move(*std::exchange(long_name, std::nullopt));
      if (name.find('\0') != std::string::npos)
        return text_failure("the update archive has an entry outside the bundle: " + name);

      auto parts = entry_components(name);
      if (!parts)
        return text_failure("the update archive has an entry outside the bundle: " + name);
      if (type == '5') {
        if (parts->empty()) continue;  // the tree itself
        auto dir = open_directory(*parts, parts->size());
        if (!dir) return std::unexpected(dir.error());
        scratch_.reset();
      } else if (type == '0' || type == '\0' || type == '7') {
        if (parts->empty()) return text_failure("the update archive has a file without a name");
        if (auto written = write_file(*parts, data, static_cast<mode_t>(*mode)); !written)
          return written;
      } else if (type == '1' || type == '2') {
        return text_failure("the update archive holds a link: " + name);
      } else if (type == '3' || type == '4' || type == '6') {
        return text_failure("the update archive holds a device or pipe: " + name);
      } else {
        return text_failure("the update archive holds an entry of an unsupported kind: " + name);
      }
    }
    if (!ended) return text_failure("the update archive is truncated");
    // Each folder made is opened again to be synced, and closed at once: a package may hold
    // more folders than a process may keep open.
    for (const auto& made : made_) {
      auto dir = open_directory(made, made.size());
      if (!dir || !fsync_retrying(*dir)) return text_failure("the update could not be synced");
      scratch_.reset();
    }
    if (!fsync_retrying(root_fd_)) return text_failure("the update could not be synced");
    return {};
  }

 private:
  // Longest entry name read from a GNU long-name entry or a pax record.
  static constexpr std::size_t kMaxEntryName = 4096;

  // Opens (creating as needed) the directory made of the first `count` components; the
  // descriptor stays open until the next call or `scratch_.reset()`.
  std::expected<int, std::string> open_directory(const std::vector<std::string>& parts,
                                                 std::size_t count) {
    int at = root_fd_;
    UniqueFd current;
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      bool created = false;
      if (::mkdirat(at, part, 0755) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return text_failure("the update could not be extracted: " + errno_text(errno));
      }
      UniqueFd next(::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid())
        return text_failure("the update archive has a file where a folder belongs");
      current = std::move(next);  // the folder above is closed as the walk leaves it
      at = current.get();
      if (created) made_.emplace_back(parts.begin(), parts.begin() + static_cast<long>(i) + 1);
    }
    if (count == 0) return root_fd_;
    scratch_ = std::move(current);
    return scratch_.get();
  }

  std::expected<void, std::string> write_file(const std::vector<std::string>& parts,
                                              std::span<const std::uint8_t> data, mode_t mode) {
    auto dir = open_directory(parts, parts.size() - 1);
    if (!dir) return std::unexpected(dir.error());
    // Executable bits are kept; set-id and sticky bits never are.
    mode_t file_mode = (mode & 0111) != 0 ? 0755 : 0644;
    UniqueFd fd(::openat(*dir, parts.back().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    scratch_.reset();
    if (!fd.valid())
      return text_failure("the update could not be extracted: " + parts.back() + ": " +
                          errno_text(errno));
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (!write_all(fd.get(), bytes) || ::fchmod(fd.get(), file_mode) != 0 ||
        !fsync_retrying(fd.get()) || !fd.close()) {
      return text_failure("the update could not be written: " + errno_text(errno));
    }
    return {};
  }

  int root_fd_;
  std::vector<std::vector<std::string>> made_;  // folders made, synced once every file is in
  UniqueFd scratch_;                            // the folder of the entry being handled
};

// The folder an install extracts into, beside the tree `name`, begins with this.
std::string staged_name_prefix(const std::string& name) { return "." + name + ".update-"; }

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::expected<BundleManifest, std::string> read_bundle_manifest(const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return text_failure("the bundle folder cannot be opened");
  return read_manifest_at(fd.get());
}

std::optional<std::string> bundle_root_for_executable(const std::string& executable,
                                                      std::string_view identifier) {
  auto exe = split_parent(executable);
  if (!exe || exe->second != "quarn-desktop") return std::nullopt;
  auto bin = split_parent(exe->first);
  if (!bin || bin->second != "bin") return std::nullopt;
  auto manifest = read_bundle_manifest(bin->first);
  if (!manifest || manifest->identifier != identifier) return std::nullopt;
  return bin->first;
}

bool bundle_replaceable(const std::string& root) {
  auto parent = split_parent(root);
  return parent && path_replaceable(parent->first) && path_replaceable(root);
}

void remove_interrupted_installs(const std::string& root) {
  auto split = split_parent(root);
  if (!split) return;
  const auto& [parent, name] = *split;
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return;
  auto entries = directory_entries(parent_fd.get());
  if (!entries) return;
  const std::string staged_prefix = staged_name_prefix(name);
  for (const auto& entry : *entries) {
    if (entry.starts_with(staged_prefix)) remove_tree((parent == "/" ? "" : parent) + "/" + entry);
  }
}

std::expected<void, std::string> install_bundle(const std::string& root,
                                                std::span<const std::uint8_t> package,
                                                std::string_view identifier,
                                                std::string_view version) {
  auto split = split_parent(root);
  if (!split) return text_failure("the bundle folder is not a usable path");
  const auto& [parent, name] = *split;
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid())
    return text_failure("the folder of the bundle cannot be opened: " + errno_text(errno));

  std::array<std::uint8_t, 8> nonce{};
  random_bytes(nonce);
  std::string staged = staged_name_prefix(name) + hex_lower(nonce);
  if (::mkdirat(parent_fd.get(), staged.c_str(), 0755) != 0)
    return text_failure("the update folder could not be created: " + errno_text(errno));
  std::string staged_path = (parent == "/" ? "" : parent) + "/" + staged;
  auto discard = [&](std::string text) {
    remove_tree(staged_path);
    return text_failure(std::move(text));
  };
  {
    UniqueFd staged_fd(
        ::openat(parent_fd.get(), staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged_fd.valid()) return discard("the update folder could not be opened");
    Extractor extractor(staged_fd.get());
    if (auto extracted = extractor.run(package); !extracted) return discard(extracted.error());
    auto manifest = read_manifest_at(staged_fd.get());
    if (!manifest) return discard(manifest.error());
    if (manifest->identifier != identifier)
      return discard("the update is a bundle of another application: " + manifest->identifier);
    if (manifest->version != version)
      return discard("the update holds version " + manifest->version + ", not " +
                     std::string(version));
    if (!executable_file_at(staged_fd.get(), kBundleExecutable) ||
        !executable_file_at(staged_fd.get(), kBundleSidecar)) {
      return discard("the update lacks bin/quarn-desktop or bin/quarn-bridge");
    }
  }
  if (!fsync_retrying(parent_fd.get())) return discard("the update could not be synced");
  if (::renameat2(parent_fd.get(), name.c_str(), parent_fd.get(), staged.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return discard("the update could not take the bundle's place: " + errno_text(errno));
  }
  fsync_retrying(parent_fd.get());
  // The exchange is done: the staged name now holds the previous tree.
  remove_tree(staged_path);
  return {};
}

}  // namespace quarn::app
