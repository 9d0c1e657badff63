#include "attempts/file/search_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attempts/file/search_io.h"

namespace quarn::file_attempts {
namespace {

// The ignore lines of one directory, linked to those of its parent directory.
struct IgnoreNode {
  std::string base;  // absolute path of the directory
  Gitignore rules;
  std::shared_ptr<const IgnoreNode> parent;  // none above a repository root
};

struct IgnoreScope {
  std::shared_ptr<const IgnoreNode> chain;    // innermost directory with lines first
  std::shared_ptr<const IgnoreNode> exclude;  // the repository's info/exclude
};

std::string_view relative_to(std::string_view path, std::string_view base) {
  if (base.size() == 1) return path.substr(1);  // base "/"
  return path.size() > base.size() ? path.substr(base.size() + 1) : std::string_view{};
}

IgnoreMatch match_scope(const IgnoreScope& scope, std::string_view path, bool is_dir) {
  for (const IgnoreNode* n = scope.chain.get(); n != nullptr; n = n->parent.get()) {
    const IgnoreMatch m = n->rules.matched(relative_to(path, n->base), is_dir);
    if (m != IgnoreMatch::none) return m;
  }
  if (scope.exclude)
    return scope.exclude->rules.matched(relative_to(path, scope.exclude->base), is_dir);
  return IgnoreMatch::none;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

void add_file(Gitignore& rules, int dir_fd, const char* name) {
  if (auto text = read_small_file_at(dir_fd, name, Walker::kMaxIgnoreFileBytes))
    rules.add_lines(*text);
}

std::shared_ptr<const IgnoreNode> read_exclude(int dir_fd, std::string base) {
  const int git = open_directory_at(dir_fd, ".git");
  if (git < 0) return nullptr;
  std::shared_ptr<const IgnoreNode> node;
  const int info = open_directory_at(git, "info");
  if (info >= 0) {
    auto n = std::make_shared<IgnoreNode>();
    add_file(n->rules, info, "exclude");
    if (!n->rules.empty()) {
      n->base = std::move(base);
      node = std::move(n);
    }
    ::close(info);
  }
  ::close(git);
  return node;
}

bool exists_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The scope inside directory `path` (open as `dir_fd`), given the scope of its parent.
IgnoreScope enter_scope(const IgnoreScope& outer, int dir_fd, const std::string& path,
                        bool has_gitignore, bool has_ignore, bool has_git) {
  IgnoreScope scope = outer;
  if (has_git) {
    scope.chain = nullptr;
    scope.exclude = read_exclude(dir_fd, path);
  }
  if (has_gitignore || has_ignore) {
    auto node = std::make_shared<IgnoreNode>();
    if (has_gitignore) add_file(node->rules, dir_fd, ".gitignore");
    if (has_ignore) add_file(node->rules, dir_fd, ".ignore");
    if (!node->rules.empty()) {
      node->base = path;
      node->parent = scope.chain;
      scope.chain = std::move(node);
    }
  }
  return scope;
}

EntryKind kind_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryKind::directory;
    case DT_REG:
      return EntryKind::file;
    case DT_LNK:
      return EntryKind::symlink;
    default:
      return EntryKind::other;
  }
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

struct Listing {
  std::string names;  // each name followed by a NUL
  struct Entry {
    std::uint32_t offset;
    unsigned char type;
  };
  std::vector<Entry> entries;
  bool has_gitignore = false, has_ignore = false, has_git = false;
};

// Reads the whole listing of an open directory (then the ignore files can be read before any
// entry is decided). False when the listing cannot be read.
bool read_listing(int fd, Listing& out) {
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (name[0] == '.') {
        if (std::strcmp(name, ".gitignore") == 0)
          out.has_gitignore = true;
        else if (std::strcmp(name, ".ignore") == 0)
          out.has_ignore = true;
        else if (std::strcmp(name, ".git") == 0)
          out.has_git = true;
      }
      out.entries.push_back({static_cast<std::uint32_t>(out.names.size()), d->d_type});
      out.names.append(name);
      out.names.push_back('\0');
    }
  }
}

}  // namespace

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

struct Walker::Impl {
  struct Frame {
    std::shared_ptr<const DirHandle> dir;
    int fd = -1;  // dir->fd()
    std::string path;
    std::size_t depth = 0;
    Listing listing;
    std::size_t next = 0;
    IgnoreScope scope;
  };

  std::string start;
  WalkFilters filters;
  bool override_positive = false;
  bool started = false;
  std::vector<Frame> stack;
  std::string current;                       // path of the item last returned
  std::optional<std::string> pending_error;  // a directory that was yielded but cannot be read

  // The ignore scope of the start directory: ancestors' lines up to the nearest repository root.
  IgnoreScope ancestor_scope(bool start_has_git) {
    IgnoreScope scope;
    if (start_has_git || start == "/") return scope;
    struct Level {
      std::string path;
      int fd;
      bool git;
    };
    std::vector<Level> levels;  // nearest ancestor first
    std::string dir = start;
    while (dir != "/") {
      const auto slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) break;
      const bool git = exists_at(fd, ".git");
      levels.push_back({dir, fd, git});
      if (git) break;
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
      scope = enter_scope(scope, it->fd, it->path, true, true, it->git);
      ::close(it->fd);
    }
    return scope;
  }

  bool push_directory(int fd, std::string path, std::size_t depth, const IgnoreScope& outer) {
    Frame f;
    f.dir = std::make_shared<const DirHandle>(fd);
    f.fd = fd;
    f.path = std::move(path);
    f.depth = depth;
    if (!read_listing(fd, f.listing)) return false;
    f.scope = enter_scope(outer, fd, f.path, f.listing.has_gitignore, f.listing.has_ignore,
                          f.listing.has_git);
    stack.push_back(std::move(f));
    return true;
  }

  // Steps 1 to 4 of the decision order.
  bool keep(const Frame& f, std::string_view path, std::string_view name, bool is_dir) const {
    bool kept = false;
    if (filters.override_glob) {
      switch (filters.override_glob->matched(relative_to(path, start), is_dir)) {
        case IgnoreMatch::ignore:
          return true;  // a plain glob matched
        case IgnoreMatch::whitelist:
          return false;  // a "!" glob matched
        case IgnoreMatch::none:
          if (override_positive && !is_dir) return false;
          break;
      }
    }
    switch (match_scope(f.scope, path, is_dir)) {
      case IgnoreMatch::ignore:
        return false;
      case IgnoreMatch::whitelist:
        kept = true;
        break;
      case IgnoreMatch::none:
        break;
    }
    if (filters.file_type && !is_dir) {
      if (!filters.file_type->matches(name)) return false;
      kept = true;
    }
    return kept || name.empty() || name.front() != '.';
  }

  bool next(WalkItem& item) {
    item = WalkItem{};
    if (pending_error) {
      current = std::move(*pending_error);
      pending_error.reset();
      item.error = true;
      item.path = current;
      return true;
    }
    if (!started) {
      started = true;
      current = start;
      item.path = current;
      item.name = std::string_view(current).substr(current.rfind('/') + 1);
      item.kind = EntryKind::directory;
      const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        item.error = true;
        return true;
      }
      const bool has_git = exists_at(fd, ".git");
      if (!push_directory(fd, start, 0, ancestor_scope(has_git))) item.error = true;
      return true;
    }
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.listing.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Listing::Entry e = f.listing.entries[f.next++];
      const char* name = f.listing.names.c_str() + e.offset;
      EntryKind kind = kind_of(e.type);
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        kind = kind_of_mode(st.st_mode);
      }
      std::string path = join(f.path, name);
      const bool is_dir = kind == EntryKind::directory;
      const std::string_view name_view(name);
      if (!keep(f, path, name_view, is_dir)) continue;

      current = std::move(path);
      item.path = current;
      item.name = std::string_view(current).substr(current.size() - name_view.size());
      item.depth = f.depth + 1;
      item.kind = kind;
      item.dir = f.dir;
      if (is_dir) {
        const int fd = open_directory_at(f.fd, name);
        // `f` may move when the stack grows; copy what the child needs first.
        const IgnoreScope outer = f.scope;
        const std::size_t depth = f.depth + 1;
        if (fd < 0 || !push_directory(fd, current, depth, outer)) pending_error = current;
        // The parent's descriptor is unchanged by the push (only the frame moved).
      }
      return true;
    }
    return false;
  }
};

Walker::Walker(std::string start, WalkFilters filters) : impl_(std::make_unique<Impl>()) {
  impl_->start = std::move(start);
  impl_->override_positive = filters.override_glob && filters.override_glob->has_positive();
  impl_->filters = std::move(filters);
}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

bool Walker::next(WalkItem& item) { return impl_->next(item); }

}  // namespace quarn::file_attempts
