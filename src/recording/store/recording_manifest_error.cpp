#include "recording/store/recording_manifest_error.h"

namespace quarn::recording {

std::string_view message(ManifestError error) {
  switch (error) {
    case ManifestError::Invalid:
      return "recording manifest input is invalid";
    case ManifestError::Unavailable:
      return "recording manifest storage is unavailable";
    case ManifestError::Quarantined:
      return "recording manifest storage is quarantined";
    case ManifestError::AlreadyExists:
      return "recording manifest already exists";
  }
  return "recording manifest input is invalid";
}

}  // namespace quarn::recording
