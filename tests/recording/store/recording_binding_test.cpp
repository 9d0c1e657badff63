#include "recording/store/recording_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/channel.h"

namespace quarn::recording {
namespace recording_binding_test {

constexpr const char* kOwner = "5d1f0a8e-6c2b-4e1a-8f3d-7a9b0c1d2e3f";
constexpr const char* kWorkspace = "0b7e7d1c-3b7c-4c5e-9a5e-2f0c1d2e3f40";
constexpr const char* kTenant = "9c8b7a69-5847-4362-a514-0f1e2d3c4b5a";
constexpr const char* kDevice = "11111111-2222-4333-8444-555555555555";

VerifiedRecordingBinding binding() {
  return {kOwner,
          std::string(service_origin(Channel::Production)),
          kWorkspace,
          RecordingTenantKind::Organization,
          kTenant,
          std::nullopt,
          "2026-03-05T09:07:00Z"};
}

TEST(RecordingBinding, ValidityTable) {
  struct Case {
    const char* what;
    std::function<void(VerifiedRecordingBinding&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as confirmed", [](auto&) {}, true},
      {"staging origin",
       [](auto& b) { b.backend_origin = std::string(service_origin(Channel::Staging)); }, false},
      {"development origin",
       [](auto& b) { b.backend_origin = std::string(service_origin(Channel::Development)); },
       false},
      {"trailing slash", [](auto& b) { b.backend_origin += "/"; }, false},
      {"empty verified_at", [](auto& b) { b.verified_at.clear(); }, false},
      {"upper-case ids", [](auto& b) { b.owner_user_id = "5D1F0A8E-6C2B-4E1A-8F3D-7A9B0C1D2E3F"; },
       true},
      {"braced workspace", [](auto& b) { b.workspace_id = std::string("{") + kWorkspace + "}"; },
       true},
      {"URN tenant", [](auto& b) { b.tenant_id = std::string("urn:uuid:") + kTenant; }, true},
      {"simple device id", [](auto& b) { b.device_id = "11111111222243338444555555555555"; }, true},
      {"owner not a UUID", [](auto& b) { b.owner_user_id = "user-1"; }, false},
      {"tenant not a UUID", [](auto& b) { b.tenant_id = ""; }, false},
      {"device not a UUID", [](auto& b) { b.device_id = "device"; }, false},
  };
  for (const auto& c : cases) {
    VerifiedRecordingBinding b = binding();
    c.change(b);
    EXPECT_EQ(valid_verified_recording_binding(b), c.valid) << c.what;
  }

  VerifiedRecordingAccountBinding account{kOwner, std::string(service_origin(Channel::Production)),
                                          "t"};
  EXPECT_TRUE(valid_verified_recording_account_binding(account));
  account.verified_at.clear();
  EXPECT_FALSE(valid_verified_recording_account_binding(account));
  account = {kOwner, std::string(service_origin(Channel::Staging)), "t"};
  EXPECT_FALSE(valid_verified_recording_account_binding(account));
}

TEST(RecordingBinding, IdentityIgnoresDeviceAndTime) {
  VerifiedRecordingBinding a = binding();
  VerifiedRecordingBinding b = binding();
  b.device_id = kDevice;
  b.verified_at = "later";
  EXPECT_TRUE(same_binding_identity(a, b));
  b.tenant_kind = RecordingTenantKind::Personal;
  EXPECT_FALSE(same_binding_identity(a, b));
}

TEST(RecordingBinding, FileBytes) {
  const std::string origin(service_origin(Channel::Production));
  VerifiedRecordingBinding b = binding();
  EXPECT_EQ(json::write_compact(to_json(b)).value(),
            std::string(R"({"owner_user_id":")") + kOwner + R"(","backend_origin":")" + origin +
                R"(","workspace_id":")" + kWorkspace +
                R"(","tenant_kind":"organization","tenant_id":")" + kTenant +
                R"(","verified_at":"2026-03-05T09:07:00Z"})");
  b.device_id = kDevice;
  b.tenant_kind = RecordingTenantKind::Personal;
  const std::string with_device = json::write_compact(to_json(b)).value();
  EXPECT_EQ(with_device, std::string(R"({"owner_user_id":")") + kOwner + R"(","backend_origin":")" +
                             origin + R"(","workspace_id":")" + kWorkspace +
                             R"(","tenant_kind":"personal","tenant_id":")" + kTenant +
                             R"(","device_id":")" + kDevice +
                             R"(","verified_at":"2026-03-05T09:07:00Z"})");
  EXPECT_EQ(from_json_text<VerifiedRecordingBinding>(with_device).value(), b);
}

TEST(RecordingBinding, FileReaderTable) {
  const std::string head = std::string(R"({"owner_user_id":")") + kOwner +
                           R"(","backend_origin":"o","workspace_id":")" + kWorkspace +
                           R"(","tenant_id":")" + kTenant + R"(","verified_at":"t")";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"extra key", head + R"(,"tenant_kind":"personal","note":[1]})", true},
      {"null device", head + R"(,"tenant_kind":"personal","device_id":null})", true},
      {"organization", head + R"(,"tenant_kind":"organization"})", true},
      {"other tenant kind", head + R"(,"tenant_kind":"team"})", false},
      {"capitalised tenant kind", head + R"(,"tenant_kind":"Personal"})", false},
      {"tenant kind as an object", head + R"(,"tenant_kind":{"personal":null}})", false},
      {"missing tenant kind", head + "}", false},
      {"duplicated key", head + R"(,"tenant_kind":"personal","tenant_kind":"personal"})", false},
      {"device of the wrong type", head + R"(,"tenant_kind":"personal","device_id":5})", false},
      {"null verified_at",
       std::string(R"({"owner_user_id":"a","backend_origin":"o","workspace_id":"w",)") +
           R"("tenant_kind":"personal","tenant_id":"t","verified_at":null})",
       false},
      {"array form", R"(["a","o","w","personal","t",null,"v"])", false},
  };
  for (const auto& c : cases) {
    auto read = from_json_text<VerifiedRecordingBinding>(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.what << ": " << c.text;
  }
  auto null_device = from_json_text<VerifiedRecordingBinding>(
      head + R"(,"tenant_kind":"personal","device_id":null})");
  ASSERT_TRUE(null_device.has_value());
  EXPECT_EQ(null_device->device_id, std::nullopt);
  EXPECT_EQ(null_device->tenant_kind, RecordingTenantKind::Personal);
}

}  // namespace recording_binding_test
}  // namespace quarn::recording
