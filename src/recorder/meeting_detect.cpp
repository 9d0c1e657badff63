#include "recorder/meeting_detect.h"

#include <algorithm>

namespace quarn::meeting_detect {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kOwnFamily = "one.quarn.";

bool own_family(std::string_view bundle_id) {
  return ascii_lower(bundle_id).starts_with(kOwnFamily);
}

AppNames same(std::string_view name) { return {name, name, name}; }

}  // namespace

const AppCatalog& AppCatalog::builtin() {
  static const AppCatalog catalog({
      {"zoom", same("Zoom"), {"us.zoom.xos"}},
      {"teams", same("Microsoft Teams"), {"com.microsoft.teams2", "com.microsoft.teams"}},
      {"tencent_meeting", {"Tencent Meeting", "騰訊會議", "腾讯会议"}, {"com.tencent.meeting"}},
      {"voov", same("VooV Meeting"), {"com.tencent.tencentmeeting"}},
      {"feishu",
       {"Feishu / Lark", "飛書／Lark", "飞书／Lark"},
       {"com.electron.lark", "com.bytedance.lark"}},
      {"dingtalk",
       {"DingTalk", "釘釘", "钉钉"},
       {"com.alibaba.DingTalkMac", "com.alibaba.DingTalkLite", "5ZSL2CJU2T.com.dingtalk.meeting"}},
      {"slack", same("Slack"), {"com.tinyspeck.slackmacgap"}},
      {"facetime", same("FaceTime"), {"com.apple.FaceTime", "com.apple.avconferenced"}},
      {"webex",
       same("Webex"),
       {"Cisco-Systems.Spark", "com.webex.meetingmanager", "com.cisco.webexmeetingsapp"}},
      {"discord", same("Discord"), {"com.hnc.Discord"}},
      {"line", same("LINE"), {"jp.naver.line.mac"}},
      {"whatsapp", same("WhatsApp"), {"net.whatsapp.WhatsApp"}},
      {"wechat", {"WeChat", "微信", "微信"}, {"com.tencent.xinWeChat"}},
      {"telegram", same("Telegram"), {"ru.keepcoder.Telegram", "com.tdesktop.Telegram"}},
      {"chrome", same("Google Chrome"), {"com.google.Chrome"}},
      {"edge", same("Microsoft Edge"), {"com.microsoft.edgemac"}},
      {"arc", same("Arc"), {"company.thebrowser.Browser"}},
      {"brave", same("Brave"), {"com.brave.Browser"}},
      {"firefox", same("Firefox"), {"org.mozilla.firefox"}},
      {"safari", same("Safari"), {"com.apple.Safari"}},
  });
  return catalog;
}

const KnownApp* AppCatalog::resolve(std::string_view bundle_id) const {
  if (bundle_id.empty()) return nullptr;
  const std::string candidate = ascii_lower(bundle_id);
  if (candidate.starts_with(kOwnFamily)) return nullptr;
  for (const auto& app : apps_) {
    for (std::string_view id : app.bundle_ids) {
      const std::string known = ascii_lower(id);
      if (candidate == known || (candidate.size() > known.size() && candidate.starts_with(known) &&
                                 candidate[known.size()] == '.')) {
        return &app;
      }
    }
  }
  return nullptr;
}

const KnownApp* AppCatalog::find(std::string_view key) const {
  for (const auto& app : apps_) {
    if (app.key == key) return &app;
  }
  return nullptr;
}

std::optional<std::string> Detector::key_of(const MicClient& client, std::int32_t own_pid) const {
  if (client.pid == own_pid || own_family(client.bundle_id)) return std::nullopt;
  const KnownApp* app = nullptr;
  if (client.responsible_bundle_id) {
    if (client.responsible_pid == own_pid || own_family(*client.responsible_bundle_id))
      return std::nullopt;
    app = catalog_.resolve(client.bundle_id);
    if (app == nullptr) app = catalog_.resolve(*client.responsible_bundle_id);
  } else {
    app = catalog_.resolve(client.bundle_id);
  }
  if (app == nullptr) return std::nullopt;
  return std::string(app->key);
}

std::vector<DetectorEvent> Detector::on_snapshot(std::uint64_t now_ms,
                                                 std::span<const MicClient> clients,
                                                 const DetectorInput& input) {
  using Kind = DetectorEvent::Kind;
  std::vector<DetectorEvent> events;

  std::vector<std::string> present;
  for (const auto& client : clients) {
    if (auto key = key_of(client, input.own_pid)) present.push_back(std::move(*key));
  }
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());

  for (const auto& key : present) {
    SeenApp& entry = seen_[key];
    if (!entry.first_seen) entry.first_seen = now_ms;
  }
  // An application gone from a snapshot ends its run; coming back starts a new one.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (std::binary_search(present.begin(), present.end(), it->first)) {
      ++it;
      continue;
    }
    if (prompt_ == it->first) {
      prompt_.reset();
      events.push_back({Kind::PromptWithdrawn, it->first});
    }
    it = seen_.erase(it);
  }

  if (!input.busy) {
    if (input.prompts_enabled && input.eligible && !prompt_) {
      const std::string* chosen = nullptr;
      std::uint64_t earliest = 0;
      for (const auto& [key, entry] : seen_) {
        if (entry.prompted || !entry.first_seen) continue;
        if (std::find(input.muted.begin(), input.muted.end(), key) != input.muted.end()) continue;
        if (now_ms < *entry.first_seen || now_ms - *entry.first_seen < kPromptDelayMs) continue;
        // The map is ordered by key, so a tie keeps the smaller key.
        if (chosen == nullptr || *entry.first_seen < earliest) {
          chosen = &key;
          earliest = *entry.first_seen;
        }
      }
      if (chosen != nullptr) {
        seen_[*chosen].prompted = true;
        prompt_ = *chosen;
        events.push_back({Kind::Prompt, *chosen});
      }
    }
  } else {
    // Nothing in use during a recording prompts afterwards in the same run.
    prompt_.reset();
    for (auto& [key, entry] : seen_) entry.prompted = true;
  }

  if (tracked_) {
    Tracked& t = *tracked_;
    if (!input.active_lease_id) {
      if (t.missed_snapshots < 255) ++t.missed_snapshots;
      if (t.missed_snapshots >= 2 || t.seen_active) tracked_.reset();
    } else if (*input.active_lease_id != t.lease_id) {
      tracked_.reset();
    } else {
      t.seen_active = true;
      if (!present.empty()) {
        t.silent_since.reset();
        if (t.ended_at) {
          t.ended_at.reset();
          t.auto_stopped = false;
          events.push_back({Kind::CallResumed, t.app});
        }
      } else {
        if (!t.silent_since) t.silent_since = now_ms;
        if (!t.ended_at && now_ms >= *t.silent_since + kSilenceMs) {
          t.ended_at = now_ms;
          events.push_back({Kind::CallEnded, t.app, now_ms + kAutoStopMs});
        } else if (t.ended_at && !t.auto_stopped && now_ms >= *t.ended_at + kAutoStopMs) {
          t.auto_stopped = true;
          events.push_back({Kind::AutoStop, t.app});
        }
      }
    }
  }
  return events;
}

void Detector::dismiss_prompt(std::string_view app) {
  if (prompt_ && *prompt_ == app) prompt_.reset();
  if (auto it = seen_.find(std::string(app)); it != seen_.end()) it->second.prompted = true;
}

void Detector::track_recording(std::string_view app, std::string_view lease_id) {
  dismiss_prompt(app);
  tracked_ = Tracked{std::string(app), std::string(lease_id)};
}

}  // namespace quarn::meeting_detect
