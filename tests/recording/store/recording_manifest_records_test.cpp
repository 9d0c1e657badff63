#include "recording/store/recording_manifest_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::recording {
namespace {

TEST(TrackRecords, InitialEntriesAreWrittenExactly) {
  EXPECT_EQ(to_json_text(initial_track(TrackKind::Mic)).value(),
            R"({"kind":"mic","file":"mic.ogg","duration_ms":0,"bytes":0,"committed_samples_16k":0,)"
            R"("committed_ogg_bytes":0,"server_path":null,"server_present":false})");
  EXPECT_EQ(
      to_json_text(initial_track(TrackKind::System)).value(),
      R"({"kind":"system","file":"system.ogg","duration_ms":0,"bytes":0,"committed_samples_16k":0,)"
      R"("committed_ogg_bytes":0,"server_path":null,"server_present":false})");
}

TEST(StopRecords, TitleIsEscapedExactlyAndKeysKeepTheirOrder) {
  FrozenStoppedManifest stop;
  stop.recording_id = "r";
  stop.workspace_id = "w";
  stop.title =
      "a\"b\\c\x01"
      "d\ne/f\xE4\xBC\x9A";  // quote, backslash, U+0001, newline, "/", CJK
  stop.tracks = {{TrackKind::Mic, 1000, 20}, {TrackKind::System, 1000, 30}};
  EXPECT_EQ(to_json_text(stop).value(),
            "{\"recording_id\":\"r\",\"workspace_id\":\"w\",\"parent_id\":null,"
            "\"title\":\"a\\\"b\\\\c\\u0001d\\ne/f\xE4\xBC\x9A\","
            "\"tracks\":[{\"kind\":\"mic\",\"duration_ms\":1000,\"bytes\":20},"
            "{\"kind\":\"system\",\"duration_ms\":1000,\"bytes\":30}]}");

  StableFinalizeManifest finalize{
      "r", "w", "p", "t", {{TrackKind::Mic, "recordings/o/r/mic.ogg", 1, 2}}};
  EXPECT_EQ(
      to_json_text(finalize).value(),
      R"({"recording_id":"r","workspace_id":"w","parent_id":"p","title":"t",)"
      R"("tracks":[{"kind":"mic","path":"recordings/o/r/mic.ogg","duration_ms":1,"bytes":2}]})");
  EXPECT_EQ(
      to_json_text(FinalizeResponse{"r", "res", "file", "recordings/o/r/mic.ogg"}).value(),
      R"({"recording_id":"r","resource_id":"res","file_id":"file","path":"recordings/o/r/mic.ogg"})");
}

TEST(RecordReaders, RoundTripGivesTheSameRecord) {
  TrackManifest track = initial_track(TrackKind::System);
  track.duration_ms = UINT64_MAX;
  track.server_path = "recordings/o/r/system.ogg";
  track.server_present = true;
  EXPECT_EQ(from_json_text<TrackManifest>(to_json_text(track).value()).value(), track);

  FrozenStoppedManifest stop{"r", "w", std::nullopt, "\xE4\xBC\x9A\n", {{TrackKind::Mic, 5, 6}}};
  EXPECT_EQ(from_json_text<FrozenStoppedManifest>(to_json_text(stop).value()).value(), stop);

  StableFinalizeManifest finalize{"r", "w", "p", "t", {{TrackKind::System, "x", 1, 2}}};
  EXPECT_EQ(from_json_text<StableFinalizeManifest>(to_json_text(finalize).value()).value(),
            finalize);
}

TEST(RecordReaders, ArrayFormReadsLikeTheObject) {
  auto object = from_json_text<TrackManifest>(
      R"({"server_present":true,"kind":"mic","file":"mic.ogg","duration_ms":1,"bytes":2,)"
      R"("committed_samples_16k":3,"committed_ogg_bytes":4,"server_path":"p"})");
  auto array = from_json_text<TrackManifest>(R"(["mic","mic.ogg",1,2,3,4,"p",true])");
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*object, *array);

  auto stop = from_json_text<FrozenStoppedManifest>(R"(["r","w",null,"t",[["system",7,8]]])");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop,
            (FrozenStoppedManifest{"r", "w", std::nullopt, "t", {{TrackKind::System, 7, 8}}}));
}

TEST(RecordReaders, ValuesAreReadAsWritten) {
  auto missing_path = from_json_text<TrackManifest>(
      R"({"kind":{"system":null},"file":"f","duration_ms":18446744073709551615,"bytes":0,)"
      R"("committed_samples_16k":0,"committed_ogg_bytes":0,"server_present":false})");
  ASSERT_TRUE(missing_path.has_value());
  EXPECT_EQ(missing_path->kind, TrackKind::System);
  EXPECT_EQ(missing_path->duration_ms, UINT64_MAX);
  EXPECT_EQ(missing_path->server_path, std::nullopt);

  auto stop = from_json_text<FrozenStoppedManifest>(
      R"({"recording_id":"r","workspace_id":"w","title":"t","tracks":[]})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->parent_id, std::nullopt);
  EXPECT_TRUE(stop->tracks.empty());

  EXPECT_EQ(from_json_text<RecordingState>(R"("uploaded")").value(), RecordingState::Uploaded);
  EXPECT_EQ(from_json_text<TrackKind>(R"({"mic":null})").value(), TrackKind::Mic);
}

// One table over the track, stop and finalize readers.
TEST(RecordReaders, RefusalTable) {
  using Reader = std::function<bool(std::string_view)>;
  const Reader track = [](std::string_view t) {
    return from_json_text<TrackManifest>(t).has_value();
  };
  const Reader stopped = [](std::string_view t) {
    return from_json_text<StoppedTrack>(t).has_value();
  };
  const Reader stop = [](std::string_view t) {
    return from_json_text<FrozenStoppedManifest>(t).has_value();
  };
  const Reader ftrack = [](std::string_view t) {
    return from_json_text<FinalizeTrack>(t).has_value();
  };
  const Reader finalize = [](std::string_view t) {
    return from_json_text<StableFinalizeManifest>(t).has_value();
  };
  const Reader reply = [](std::string_view t) {
    return from_json_text<FinalizeResponse>(t).has_value();
  };
  const Reader state = [](std::string_view t) {
    return from_json_text<RecordingState>(t).has_value();
  };

  auto track_with = [](std::string_view duration) {
    return R"({"kind":"mic","file":"mic.ogg","duration_ms":)" + std::string(duration) +
           R"(,"bytes":0,"committed_samples_16k":0,"committed_ogg_bytes":0,"server_path":null,"server_present":false})";
  };
  struct Case {
    const char* what;
    const Reader* reader;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"u64 max", &track, track_with("18446744073709551615"), true},
      {"2^64", &track, track_with("18446744073709551616"), false},
      {"negative", &track, track_with("-1"), false},
      {"fraction", &track, track_with("1.5"), false},
      {"exponent", &track, track_with("1e3"), false},
      {"digits in a string", &track, track_with("\"5\""), false},
      {"null number", &track, track_with("null"), false},
      {"extra key", &track,
       R"({"kind":"mic","file":"f","duration_ms":0,"bytes":0,"committed_samples_16k":0,"committed_ogg_bytes":0,)"
       R"("server_path":null,"server_present":false,"x":1})",
       false},
      {"server_present missing", &track,
       R"({"kind":"mic","file":"f","duration_ms":0,"bytes":0,"committed_samples_16k":0,"committed_ogg_bytes":0})",
       false},
      {"server_present null", &track, R"(["mic","f",0,0,0,0,null,null])", false},
      {"server_present as text", &track, R"(["mic","f",0,0,0,0,null,"false"])", false},
      {"capitalised kind", &track, R"(["Mic","f",0,0,0,0,null,false])", false},
      {"numeric kind", &track, R"([0,"f",0,0,0,0,null,false])", false},
      {"kind object with a value", &track, R"([{"mic":1},"f",0,0,0,0,null,false])", false},
      {"seven values", &track, R"(["mic","f",0,0,0,0,null])", false},
      {"nine values", &track, R"(["mic","f",0,0,0,0,null,false,1])", false},
      {"stopped track array", &stopped, R"(["mic",1,2])", true},
      {"stopped track duplicate key", &stopped,
       R"({"kind":"mic","duration_ms":1,"duration_ms":1,"bytes":2})", false},
      {"stop parent_id number", &stop,
       R"({"recording_id":"r","workspace_id":"w","parent_id":5,"title":"t","tracks":[]})", false},
      {"stop tracks null", &stop,
       R"({"recording_id":"r","workspace_id":"w","title":"t","tracks":null})", false},
      {"stop tracks missing", &stop, R"({"recording_id":"r","workspace_id":"w","title":"t"})",
       false},
      {"stop array of four", &stop, R"(["r","w","t",[]])", false},
      {"stop bad track inside", &stop, R"(["r","w",null,"t",[["mic",1]]])", false},
      {"finalize track path null", &ftrack,
       R"({"kind":"mic","path":null,"duration_ms":1,"bytes":2})", false},
      {"finalize track array", &ftrack, R"(["system","p",1,2])", true},
      {"finalize record", &finalize, R"(["r","w",null,"t",[["mic","p",1,2]]])", true},
      {"reply in any order", &reply,
       R"({"path":"p","file_id":"f","resource_id":"s","recording_id":"r"})", true},
      {"reply array", &reply, R"(["r","s","f","p"])", true},
      {"reply with white space after", &reply,
       "{\"recording_id\":\"r\",\"resource_id\":\"s\",\"file_id\":\"f\",\"path\":\"p\"} \r\n\t",
       true},
      {"reply with a fifth key", &reply,
       R"({"recording_id":"r","resource_id":"s","file_id":"f","path":"p","x":null})", false},
      {"reply missing a key", &reply, R"({"recording_id":"r","resource_id":"s","file_id":"f"})",
       false},
      {"reply followed by a value", &reply,
       R"({"recording_id":"r","resource_id":"s","file_id":"f","path":"p"}{})", false},
      {"reply followed by text", &reply,
       R"({"recording_id":"r","resource_id":"s","file_id":"f","path":"p"} x)", false},
      {"reply followed by a NUL byte and text", &reply,
       std::string(R"({"recording_id":"r","resource_id":"s","file_id":"f","path":"p"})") +
           std::string("\0x", 2),
       false},
      {"reply with a byte-order mark", &reply, "\xEF\xBB\xBF[\"r\",\"s\",\"f\",\"p\"]", false},
      {"state capitalised", &state, R"("Uploaded")", false},
      {"state unknown", &state, R"("paused")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.reader)(c.text), c.ok) << c.what << ": " << c.text;
  }
}

}  // namespace
}  // namespace quarn::recording
