#include "recording/store/recording_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/channel.h"

namespace quarn::recording {
namespace recording_identity_test {

constexpr char kOwner[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kWorkspace[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kTenant[] = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr char kDevice[] = "e4eaaaf2-d142-11e1-b3e4-080027620cdd";  // version 1: any version

std::string production() { return std::string(service_origin(Channel::Production)); }

VerifiedRecordingBinding organization_binding() {
  return VerifiedRecordingBinding{
      kOwner,  production(),          kWorkspace, RecordingTenantKind::Organization, kTenant,
      kDevice, "2024-05-01T10:00:00Z"};
}

TEST(RecordingIds, OnlyTheCanonicalFormIsAccepted) {
  EXPECT_TRUE(validate_uuid(kOwner).has_value());
  EXPECT_TRUE(validate_uuid("00000000-0000-0000-0000-000000000000").has_value());
  for (std::string text :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g", "", "..",
        "/"}) {
    auto result = validate_uuid(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), ManifestError::Invalid) << text;
  }
}

TEST(LocalIdentity, CopiesAProductionBindingWithoutItsVerificationTime) {
  auto identity = local_identity(organization_binding());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, (LocalRecordingIdentity{kOwner, production(), kWorkspace, kTenant, kDevice,
                                               RecordingTenantKind::Organization}));

  VerifiedRecordingBinding personal = organization_binding();
  personal.tenant_kind = RecordingTenantKind::Personal;
  personal.tenant_id = kOwner;
  personal.device_id.reset();
  auto own = local_identity(personal);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->tenant_id, kOwner);
  EXPECT_FALSE(own->device_id.has_value());
}

TEST(LocalIdentity, RefusedBindings) {
  struct Case {
    const char* name;
    std::function<void(VerifiedRecordingBinding&)> change;
    bool persisted_shape_ok;  // the same values judged as an identity found on disk
  };
  const Case cases[] = {
      {"upper-case owner",
       [](auto& b) { b.owner_user_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, false},
      {"upper-case workspace",
       [](auto& b) { b.workspace_id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; }, false},
      {"braced tenant", [](auto& b) { b.tenant_id = "{3b241101-e2bb-4255-8caf-4136c566a962}"; },
       false},
      {"simple device", [](auto& b) { b.device_id = "e4eaaaf2d14211e1b3e4080027620cdd"; }, false},
      {"staging origin", [](auto& b) { b.backend_origin = service_origin(Channel::Staging); },
       true},
      {"development origin",
       [](auto& b) { b.backend_origin = service_origin(Channel::Development); }, true},
      {"origin with trailing slash", [](auto& b) { b.backend_origin = production() + "/"; }, false},
      {"personal tenant that is not the owner",
       [](auto& b) { b.tenant_kind = RecordingTenantKind::Personal; }, false},
  };
  for (const auto& c : cases) {
    VerifiedRecordingBinding binding = organization_binding();
    c.change(binding);
    auto identity = local_identity(binding);
    ASSERT_FALSE(identity.has_value()) << c.name;
    EXPECT_EQ(identity.error(), ManifestError::Invalid) << c.name;

    LocalRecordingIdentity stored{binding.owner_user_id, binding.backend_origin,
                                  binding.workspace_id,  binding.tenant_id,
                                  binding.device_id,     binding.tenant_kind};
    EXPECT_EQ(valid_persisted_identity_shape_for_owner(stored, binding.owner_user_id),
              c.persisted_shape_ok)
        << c.name;
  }
}

TEST(PersistedIdentity, MustBelongToTheOwnerAsked) {
  LocalRecordingIdentity identity = local_identity(organization_binding()).value();
  EXPECT_TRUE(valid_persisted_identity_shape_for_owner(identity, kOwner));
  EXPECT_FALSE(valid_persisted_identity_shape_for_owner(identity, kTenant));
  EXPECT_FALSE(
      valid_persisted_identity_shape_for_owner(identity, "0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST(KnownOrigins, ComparedAsExactText) {
  for (Channel channel : {Channel::Production, Channel::Staging, Channel::Development})
    EXPECT_TRUE(known_desktop_origin(service_origin(channel)));
  std::string upper = production();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {production() + "/", upper, production() + ":443",
                                  production() + "/workspace", std::string()})
    EXPECT_FALSE(known_desktop_origin(text)) << text;
}

TEST(RecordingPrincipal, DeviceIsNotPartOfIt) {
  LocalRecordingIdentity a = local_identity(organization_binding()).value();
  LocalRecordingIdentity b = a;
  b.device_id.reset();
  EXPECT_TRUE(same_recording_principal(a, b));
  EXPECT_NE(a, b);

  LocalRecordingIdentity other_workspace = a;
  other_workspace.workspace_id = kTenant;
  EXPECT_FALSE(same_recording_principal(a, other_workspace));
  LocalRecordingIdentity other_kind = a;
  other_kind.tenant_kind = RecordingTenantKind::Personal;
  EXPECT_FALSE(same_recording_principal(a, other_kind));
}

TEST(IdentityJson, DeviceIsLeftOutWhenAbsentAndNullReadsAsAbsent) {
  LocalRecordingIdentity identity{"o", "https://x",  "w",
                                  "t", std::nullopt, RecordingTenantKind::Personal};
  std::string text = json::write_compact(to_json(identity)).value();
  EXPECT_EQ(text, R"({"owner_user_id":"o","backend_origin":"https://x","workspace_id":"w",)"
                  R"("tenant_kind":"personal","tenant_id":"t"})");
  EXPECT_EQ(from_json_text<LocalRecordingIdentity>(text).value(), identity);

  auto with_null = from_json_text<LocalRecordingIdentity>(
      R"({"tenant_id":"t","device_id":null,"owner_user_id":"o","backend_origin":"https://x",)"
      R"("workspace_id":"w","tenant_kind":"personal"})");
  EXPECT_EQ(with_null.value(), identity);

  identity.device_id = "d";
  identity.tenant_kind = RecordingTenantKind::Organization;
  text = json::write_compact(to_json(identity)).value();
  EXPECT_TRUE(text.ends_with(R"("tenant_kind":"organization","tenant_id":"t","device_id":"d"})"));
  EXPECT_EQ(from_json_text<LocalRecordingIdentity>(text).value(), identity);
  EXPECT_EQ(
      from_json_text<LocalRecordingIdentity>(R"(["o","https://x","w","organization","t","d"])")
          .value(),
      identity);
}

TEST(IdentityJson, RefusedForms) {
  for (
      const char* text : {
          R"({"owner_user_id":"o","backend_origin":"b","workspace_id":"w","tenant_kind":"personal","tenant_id":"t","extra":1})",
          R"({"owner_user_id":"o","backend_origin":"b","workspace_id":"w","tenant_kind":"Personal","tenant_id":"t"})",
          R"({"owner_user_id":"o","backend_origin":"b","workspace_id":"w","tenant_kind":"team","tenant_id":"t"})",
          R"({"owner_user_id":"o","backend_origin":"b","workspace_id":"w","tenant_kind":"personal"})",
          R"({"owner_user_id":"o","owner_user_id":"o","backend_origin":"b","workspace_id":"w","tenant_kind":"personal","tenant_id":"t"})",
          R"(["o","b","w","personal","t"])",
          R"(["o","b","w","personal","t",null,null])",
      }) {
    EXPECT_FALSE(from_json_text<LocalRecordingIdentity>(text).has_value()) << text;
  }
  EXPECT_EQ(from_json_text<AccountRecordingIdentity>(R"(["o","b"])").value(),
            (AccountRecordingIdentity{"o", "b"}));
  for (const char* text : {R"({"owner_user_id":"o"})",
                           R"({"owner_user_id":"o","backend_origin":"b","x":null})", R"(["o"])"}) {
    EXPECT_FALSE(from_json_text<AccountRecordingIdentity>(text).has_value()) << text;
  }
}

}  // namespace recording_identity_test
}  // namespace quarn::recording
