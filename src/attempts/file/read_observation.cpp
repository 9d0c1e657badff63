#include "attempts/file/read_observation.h"

namespace quarn::file_attempts {

std::string_view message(const ReadObservationError& error) {
  return std::visit([](auto cause) { return message(cause); }, error);
}

std::expected<ReadObservation, ReadObservationError> read_observation(
    std::string_view root, const FileReadRequest& request) {
  std::string bytes;
  if (request.search) {
    auto found = run_search(root, *request.search);
    if (!found) return std::unexpected(found.error());
    bytes = std::move(*found);
  } else {
    auto read = read_file(root, request);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  if (!request.image.value_or(false)) return ReadObservation{std::move(bytes), std::nullopt};
  auto preview = image_preview(bytes);
  if (!preview) return std::unexpected(preview.error());
  return ReadObservation{std::move(preview->png), PreviewSize{preview->width, preview->height}};
}

}  // namespace quarn::file_attempts
