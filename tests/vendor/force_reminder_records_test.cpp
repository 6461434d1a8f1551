// The reminder reply's reader, the normalisers, the active-reminder rule and the read receipt body.
#include <gtest/gtest.h>

#include "core/vendor/force_reminder.hpp"

namespace quibrelle::vendor {
namespace {

// Fields are found by name in an object and by position in an array. The last row maps [true,
// [true, null, "warning", "c", null]] to ok, then to enabled, mode, type, content and updatedAt in
// that order. A null and an absent optional field both become nullopt. Reading does not trim, so "
// two words  " keeps its spaces; trimming happens later, in active_reminder.
TEST(ReminderReply, ReadsObjectAndArrayFormsAndSkipsUnknownKeys) {
  struct Case {
    const char* body;
    ForceReminderResponse expected;
  };
  const Case cases[] = {
      {R"({"data":{"enabled":true,"content":"  two words  "}})", {std::nullopt, {true, {}, {}, "  two words  ", {}}}},
      {R"({"ok":null,"data":{"enabled":false,"content":"","mode":null,"type":null,"updatedAt":null}})",
       {std::nullopt, {false, {}, {}, "", {}}}},
      {R"({"ok":false,"extra":{"a":[1,null]},"data":{"x":[],"enabled":true,"mode":"once","type":"danger","content":"c","updatedAt":" 2026-01-01 "}})",
       {false, {true, "once", "danger", "c", " 2026-01-01 "}}},
      {"\r\n [true, [true, null, \"warning\", \"c\", null]] \n", {true, {true, {}, "warning", "c", {}}}},
  };
  for (const auto& c : cases) {
    auto read = read_force_reminder_response(c.body);
    // The streamed text is evaluated when the assertion fails and not otherwise, so error() is not
    // called on a successful result.
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

// A reply is taken whole or refused: one wrong field gives an error and no partly filled record.
// Leaving ok out is accepted, but a text in its place is refused, and content may not be null
// although mode, type and updatedAt may. An array must have its exact length, so four elements
// fail even though the missing fifth is optional.
TEST(ReminderReply, AnyFaultFailsTheWholeReply) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {R"({"ok":true})", "missing field `data`"},
      {R"({"data":null})", "invalid type: null, expected struct ForceReminderResponseData"},
      {R"({"data":{}})", "missing field `enabled`"},
      {R"({"data":{"enabled":false}})", "missing field `content`"},
      {R"({"data":{"enabled":"true","content":"c"}})", "invalid type: string"},
      {R"({"ok":"yes","data":{"enabled":true,"content":"c"}})", "invalid type: string"},
      {R"({"data":{"enabled":true,"content":null}})", "invalid type: null"},
      {R"({"data":{"enabled":true,"content":"c","updatedAt":1700000000}})", "invalid type: integer"},
      {R"({"data":{"enabled":true,"content":"c","mode":1}})", "invalid type: integer"},
      {R"({"data":{"enabled":true,"content":"c","enabled":true}})", "duplicate field `enabled`"},
      {R"({"data":{"enabled":true,"content":"c"},"data":{"enabled":true,"content":"c"}})", "duplicate field `data`"},
      {R"({"data":[true,null,null,"c"]})", "invalid length 4, expected struct ForceReminderResponseData with 5 elements"},
      {R"({"data":[true,null,null,"c",null,1]})", "invalid length 6"},
      {R"([true])", "invalid length 1, expected struct ForceReminderResponse with 2 elements"},
      {R"({"data":{"enabled":true,"content":"c"}} {})", ""},
      {R"({"data":{"enabled":true,"content":"c"}}x)", ""},
      {"\"text\"", "invalid type: string, expected struct ForceReminderResponse"},
  };
  for (const auto& [body, message] : cases) {
    auto read = read_force_reminder_response(body);
    ASSERT_FALSE(read) << body;
    // The expected text may stand anywhere in the error. An empty one is found at position 0 of
    // whatever text there is, so those rows require a failure without fixing its wording.
    EXPECT_NE(read.error().find(message), std::string::npos) << body << " → " << read.error();
  }
}

TEST(ReminderReply, ModeAndTypeNormaliseCaseSensitively) {
  const std::pair<std::optional<std::string>, const char*> modes[] = {
      {"once", "once"}, {"  once\u3000", "once"}, {"Once", "always"}, {"ONCE", "always"},
      {"", "always"},   {std::nullopt, "always"}, {"daily", "always"},
  };
  for (const auto& [mode, expected] : modes) EXPECT_EQ(normalize_force_reminder_mode(mode), expected);
  const std::pair<std::optional<std::string>, const char*> types[] = {
      {"warning", "warning"}, {" danger ", "danger"}, {" warning\t", "warning"}, {"Danger", "info"},
      {"error", "info"},      {std::nullopt, "info"}, {"", "info"},
  };
  for (const auto& [type, expected] : types) EXPECT_EQ(normalize_force_reminder_type(type), expected);
}

// An absent ok counts as agreement and an explicit false blocks the reminder. The content is
// trimmed before it is tested for emptiness, and the trimmed text is what the payload carries, so
// "  read me  " arrives as "read me".
TEST(ReminderReply, OnlyAnEnabledReminderWithContentAndNoFalseOkIsActive) {
  auto reply = [](const char* body) {
    auto read = read_force_reminder_response(body);
    EXPECT_TRUE(read) << body;
    return active_reminder(*read);
  };
  auto plain = reply(R"({"data":{"enabled":true,"content":"  read me  "}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ForceReminderPayload{"read me", "always", "info", std::nullopt}));

  // Mode and type go through the normalisers here: " once " becomes "once" and "Danger" becomes
  // "info". The stamp stays " s1 ", because reminder_was_read trims it when it compares.
  auto full = reply(R"({"ok":true,"data":{"enabled":true,"mode":" once ","type":"Danger","content":"x","updatedAt":" s1 "}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ForceReminderPayload{"x", "once", "info", " s1 "})) << "the stamp is kept as received";

  for (const char* body : {R"({"ok":false,"data":{"enabled":true,"content":"x"}})",
                           R"({"data":{"enabled":false,"content":"x"}})",
                           R"({"data":{"enabled":true,"content":" \u3000\n "}})"}) {
    EXPECT_FALSE(reply(body)) << body;
  }
}

// An empty machineUuid is still written as "", so the object has the same four keys in the same
// order whatever the values are.
TEST(ReadReceipt, IsOneCompactObjectWithFourTextsInOrder) {
  EXPECT_EQ(write_force_reminder_read({"2026-12-01 08:00", "0.3.24", "linux", ""}),
            R"({"updatedAt":"2026-12-01 08:00","clientVersion":"0.3.24","source":"linux","machineUuid":""})");
  EXPECT_EQ(write_force_reminder_read({"a\"b\\c\n", "0.3.24", "linux", "提醒"}),
            "{\"updatedAt\":\"a\\\"b\\\\c\\n\",\"clientVersion\":\"0.3.24\",\"source\":\"linux\",\"machineUuid\":\"提醒\"}");
}

// Having been read needs mode "once" and a stamp that is not blank and equals a stored entry, case
// included. The payload's stamp is trimmed first, so "  s1\t" matches "s1". With "always" the list
// does not matter.
TEST(ReadStamps, OnlyAOnceReminderWithAListedTrimmedStampWasRead) {
  AppData data;
  // The padded entry " s2 " cannot be matched, since a payload stamp loses its outer spaces before
  // the comparison.
  data.readForceReminderUpdatedAts = {"s1", " s2 "};
  struct Case {
    ForceReminderPayload payload;
    bool read;
  };
  const Case cases[] = {
      {{"c", "once", "info", "s1"}, true},
      {{"c", "once", "info", "  s1\t"}, true},
      {{"c", "once", "info", "S1"}, false},
      {{"c", "once", "info", "s2"}, false},  // stored entries are compared as they stand
      {{"c", "always", "info", "s1"}, false},
      {{"c", "once", "info", std::nullopt}, false},
      {{"c", "once", "info", "  "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reminder_was_read(data, c.payload), c.read) << c.payload.mode << " " << c.payload.updatedAt.value_or("-");
  }
}

}  // namespace
}  // namespace quibrelle::vendor
