// The scripts a console runs: literals that carry any text safely, the three login scripts, and the
// link guard built from its two inputs. The login scripts also run in Node against a stand-in page,
// which shows that hostile stored values arrive in the site exactly as stored and change nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/json.hpp"
#include "core/console/console_scripts.hpp"

namespace quibrelle::console {
namespace {

// Pairs an input text with the exact literal expected for it, surrounding quotes included, so the
// escaping is compared byte for byte.
struct LiteralCase {
  std::string text;
  std::string literal;
};

// Checks each row twice: the literal must match exactly, and parse_json must read it back to the
// text it came from. Only a slash after "<" is escaped, so "</script>" becomes "<\/script>", which
// still reads back as the same text, while the slash in "a/b" stays as it is.
TEST(ConsoleScripts, LiteralsEscapeWhatCouldEndOrBreakAScript) {
  const LiteralCase cases[] = {
      {"", R"("")"},
      {"a\"b\\c\td\ne\x1f", R"("a\"b\\c\td\ne\u001f")"},
      {"\b\f\r\x01\x7f", "\"\\b\\f\\r\\u0001\x7f\""},
      {"a/b <b> it's", R"("a/b <b> it's")"},
      {"</script><script>", R"("<\/script><script>")"},
      {"</SCRIPT", R"("<\/SCRIPT")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"站点 ünï", "\"站点 ünï\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    const std::string literal = json_string_literal(c.text);
    EXPECT_EQ(literal, c.literal) << c.text;
    auto back = parse_json(literal);
    ASSERT_TRUE(back) << literal;
    // The row with byte FF gets U+FFFD (EF BF BD) in its place, so it cannot read back to its
    // input; for that row it is enough that the literal parses.
    if (c.text.find('\xff') == std::string::npos) {
      EXPECT_EQ(back->get<std::string>(), c.text) << literal;
    }
  }
}

// Closes a string and a call, starts a statement of its own, then adds a newline, U+2028, a
// closing script tag and a last backslash that would swallow the closing quote if left unescaped.
// The DeepSeek page test also relies on that backslash being the last character.
const std::string kHostile = "\"); document.cookie = 'x'; (\"\n\xE2\x80\xA8</script>\\";

TEST(ConsoleScripts, NewApiScriptActsOnlyOnItsOriginAndWritesEachValueAsOneLiteral) {
  const std::string script = newapi_console_script(
      "HTTPS://Relay.Example.com:8443/path?q=1#f", "session=abc",
      {"42", "{\"id\":42}", "{\"system_name\":\"R\"}", "USD", "500000", kHostile});
  // The whole script is compared, so the order of its steps is fixed too: the origin check returns
  // before the cookie or any storage is touched, and the navigation stands after the try block,
  // where a failed write cannot prevent it.
  const std::string expected =
      "(() => {\n"
      "  const expectedOrigin = \"https://relay.example.com:8443\";\n"
      "  if (window.location.origin !== expectedOrigin) return;\n"
      "  const sessionCookie = \"session=abc\";\n"
      "  const targetUrl = \"https://relay.example.com:8443/console\";\n"
      "  try {\n"
      "    document.cookie = sessionCookie + \"; path=/; SameSite=Lax\";\n"
      "    if (\"42\".trim() !== \"\") localStorage.setItem(\"new-api-user\", \"42\");\n"
      "    if (\"{\\\"id\\\":42}\".trim() !== \"\") localStorage.setItem(\"user\", \"{\\\"id\\\":42}\");\n"
      "    if (\"{\\\"system_name\\\":\\\"R\\\"}\".trim() !== \"\") localStorage.setItem(\"status\", "
      "\"{\\\"system_name\\\":\\\"R\\\"}\");\n"
      "    if (\"USD\".trim() !== \"\") localStorage.setItem(\"quota_display_type\", \"USD\");\n"
      "    if (\"500000\".trim() !== \"\") localStorage.setItem(\"quota_per_unit\", \"500000\");\n"
      "    if (" + json_string_literal(kHostile) + ".trim() !== \"\") localStorage.setItem(\"system_name\", " +
      json_string_literal(kHostile) + ");\n"
      "  } catch (error) {\n"
      "    console.error(\"Quibrelle NewAPI init failed\", error);\n"
      "  }\n"
      "  if (window.location.href !== targetUrl) window.location.replace(targetUrl);\n"
      "})();\n";
  EXPECT_EQ(script, expected);
}

TEST(ConsoleScripts, Sub2ApiAndDeepseekScriptsCarryTheirValuesAndTargets) {
  const std::string sub2 = sub2api_console_script("relay.example.com/", "tok\"en", "{\"id\":7}", "", -1700000000000);
  EXPECT_NE(sub2.find("const expectedOrigin = \"https://relay.example.com\";"), std::string::npos);
  EXPECT_NE(sub2.find("const targetUrl = \"https://relay.example.com/dashboard\";"), std::string::npos);
  EXPECT_NE(sub2.find("localStorage.setItem(\"auth_token\", \"tok\\\"en\");"), std::string::npos);
  EXPECT_NE(sub2.find("localStorage.setItem(\"auth_user\", \"{\\\"id\\\":7}\");"), std::string::npos);
  // An empty refresh token still produces its line; the trim test written into the script is what
  // keeps the page from storing it.
  EXPECT_NE(sub2.find("if (\"\".trim() !== \"\") localStorage.setItem(\"refresh_token\", \"\");"), std::string::npos);
  // The expiry goes in as a bare number inside String(), not as a quoted literal, so a negative
  // value has to keep its sign.
  EXPECT_NE(sub2.find("localStorage.setItem(\"token_expires_at\", String(-1700000000000));"), std::string::npos);
  EXPECT_NE(sub2.find("console.error(\"Quibrelle Sub2API init failed\", error);"), std::string::npos);
  // This login works through storage alone, so nothing of the cookie step may appear in its
  // script.
  EXPECT_EQ(sub2.find("sessionCookie"), std::string::npos);

  // Blanks, the outer quotes and the "Bearer " prefix come off, while the quote inside the token
  // stays and is escaped for the JSON record.
  EXPECT_EQ(deepseek_token_record("  'Bearer sk-1\"2'  "), "{\"__version\":\"0\",\"value\":\"sk-1\\\"2\"}");
  // The prefix is matched whatever its case, and backslashes mixed with quotes at either end are
  // trimmed as well, so this input leaves just "abc".
  const std::string deepseek = deepseek_console_script("https://platform.deepseek.com", " \\\"bearer abc\"\\ ");
  // The record is itself JSON text and the script holds it as a string, so its quotes are escaped
  // a second time here.
  const std::string record = json_string_literal("{\"__version\":\"0\",\"value\":\"abc\"}");
  EXPECT_NE(deepseek.find("const targetUrl = \"https://platform.deepseek.com/usage\";"), std::string::npos);
  // Both writes are searched for as one piece of text, which also pins that they are adjacent and
  // carry the same record, local storage first.
  EXPECT_NE(deepseek.find("    localStorage.setItem(\"userToken\", " + record + ");\n    sessionStorage.setItem(\"userToken\", " +
                          record + ");\n"),
            std::string::npos);
  EXPECT_NE(deepseek.find("console.error(\"Quibrelle DeepSeek init failed\", error);"), std::string::npos);
}

TEST(ConsoleScripts, GuardIsBuiltFromItsTwoInputsAsLiterals) {
  const std::string a = external_link_guard_script("https://relay.example.com", "Relay");
  const std::string b = external_link_guard_script("http://127.0.0.1:8080", kHostile);
  // The comparison below cuts the script at "let __QB_FORM_NAV", so a missing head has to end the
  // test here, before substr is given a position that was not found.
  ASSERT_TRUE(a.starts_with("\n(() => {\n  const __QB_ORIGIN = \"https://relay.example.com\";\n"
                            "  const __QB_NAME = \"Relay\";\n  let __QB_FORM_NAV = false;\n"));
  EXPECT_TRUE(a.ends_with("})();\n"));
  const std::string b_head = "\n(() => {\n  const __QB_ORIGIN = \"http://127.0.0.1:8080\";\n  const __QB_NAME = " +
                             json_string_literal(kHostile) + ";\n";
  ASSERT_TRUE(b.starts_with(b_head));
  // Everything after the two declarations is fixed text.
  const std::size_t a_rest = a.find("  let __QB_FORM_NAV");
  // One tail starts at the first line after the declarations, the other right behind the hostile
  // name; if they are equal, the inputs reach nothing but the two constants.
  EXPECT_EQ(a.substr(a_rest), b.substr(b_head.size()));
  // Spot checks on the fixed part: a few of its string constants, the listeners for click,
  // auxclick and submit, and its use of HTMLFormElement.prototype.submit.
  for (std::string_view part : {"\"confirm_open_external_url\"", "\"target_blank\"", "\"cross_origin\"", "}, 1000);",
                                "document.addEventListener(\"click\"", "document.addEventListener(\"auxclick\"",
                                "document.addEventListener(\"submit\"", "HTMLFormElement.prototype.submit"}) {
    EXPECT_NE(a.find(part), std::string::npos) << part;
  }
  // The closing quote belongs to the search text, so it looks for a string constant ending in
  // window.open and would not match a plain use of the function.
  EXPECT_EQ(a.find("window.open\""), std::string::npos) << "the guard never sends the window.open reason";
}

// ---- The login scripts in a JavaScript engine ---------------------------------------------------

// Runs `script` in a fresh Node context whose page is at `href`; the result lists, in order, every
// cookie assignment, storage write, console error and navigation the script made.
std::optional<Json> run_in_page(const std::string& script, const std::string& href) {
  // An empty optional means only that Node cannot be run. The caller checks it on its first call
  // and skips the test; its later calls dereference the result on the strength of that check.
  if (std::system("node --version > /dev/null 2>&1") != 0) return std::nullopt;
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the same directory, so they must run one after another.
  const auto dir = std::filesystem::temp_directory_path() / ("quibrelle-console-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before Node opens it.
  std::ofstream(dir / "script.js") << script;
  // The page offers only the objects listed in `page`; a script that reaches for anything else
  // throws, and uncaught, that ends Node before it prints the list. A write to the key named by
  // the third argument throws before it is recorded, as a full storage would.
  std::ofstream(dir / "page.js") << R"JS(
const vm = require('vm');
const fs = require('fs');
const [script, href, failing] = process.argv.slice(2);
const calls = [];
const storage = (name) => ({
  setItem(key, value) {
    if (key === failing) throw new Error('quota');
    calls.push([name, key, String(value)]);
  },
});
const url = new URL(href);
const page = {
  window: { location: { origin: url.origin, href: url.href, replace: (to) => calls.push(['replace', to]) } },
  document: { set cookie(value) { calls.push(['cookie', value]); } },
  localStorage: storage('local'),
  sessionStorage: storage('session'),
  console: { error: (text, error) => calls.push(['error', text, String(error)]) },
};
vm.runInNewContext(fs.readFileSync(script, 'utf8'), page);
process.stdout.write(JSON.stringify(calls));
)JS";
  // The failing key is the same for every run. Of the scripts run here only the Sub2API one writes
  // "token_expires_at", so the others are not disturbed. The address is in single quotes for the
  // shell because it may hold "?", and so must not contain a single quote itself.
  const std::string command = "node " + (dir / "page.js").string() + " " + (dir / "script.js").string() + " '" +
                              href + "' " + "token_expires_at";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  auto parsed = parse_json(out);
  // Output that is not JSON comes back as a string value, so the caller's comparison fails and
  // shows what Node printed.
  if (!parsed) return Json(out);
  return *parsed;
}

TEST(ConsoleScripts, InAPageTheLoginScriptsStoreExactlyWhatTheyWereGiven) {
  // The trim test only decides whether a value is written, it does not change it: " 42 " is stored
  // with its blanks, while the " \n\t" status and the empty display type must leave no write at
  // all.
  const std::string newapi = newapi_console_script("http://127.0.0.1:9000", "session=a b",
                                                   {" 42 ", kHostile, " \n\t", "", "500000", "站点"});
  auto on_site = run_in_page(newapi, "http://127.0.0.1:9000/login?x=1");
  if (!on_site) GTEST_SKIP() << "node is not available";
  EXPECT_EQ(*on_site, Json::parse(R"([
    ["cookie", "session=a b; path=/; SameSite=Lax"],
    ["local", "new-api-user", " 42 "],
    ["local", "user", )" + json_string_literal(kHostile) + R"(],
    ["local", "quota_per_unit", "500000"],
    ["local", "system_name", "站点"],
    ["replace", "http://127.0.0.1:9000/console"]])"));

  // Only the port differs, 9001 instead of 9000, which is enough to make another origin; the
  // script returns before its first write and the list stays empty.
  EXPECT_EQ(*run_in_page(newapi, "http://127.0.0.1:9001/login"), Json::array()) << "another origin";
  EXPECT_EQ(run_in_page(newapi, "http://127.0.0.1:9000/console")->back(), Json::parse(R"(["local", "system_name", "站点"])"))
      << "at the target the values are written again and nothing navigates";

  // A write that fails is reported; the later writes are skipped and the page still moves on.
  const std::string sub2 = sub2api_console_script("http://127.0.0.1:9000", kHostile, "{}", "rt", 0);
  // The trailing slash makes this address differ from the target "/dashboard", so the script still
  // navigates after the failure.
  EXPECT_EQ(*run_in_page(sub2, "http://127.0.0.1:9000/dashboard/"), Json::parse(R"([
    ["local", "auth_token", )" + json_string_literal(kHostile) + R"(],
    ["local", "auth_user", "{}"],
    ["local", "refresh_token", "rt"],
    ["error", "Quibrelle Sub2API init failed", "Error: quota"],
    ["replace", "http://127.0.0.1:9000/dashboard"]])"));

  const std::string deepseek = deepseek_console_script("http://127.0.0.1:9000", "Bearer " + kHostile);
  auto stored = run_in_page(deepseek, "http://127.0.0.1:9000/sign_in");
  // Three calls are expected: the local write, the session write and the navigation. The indexing
  // below depends on them.
  ASSERT_EQ(stored->size(), 3u) << stored->dump();
  // A storage call is recorded as name, key, value, so index 2 of the first call is the stored
  // text.
  auto record = parse_json((*stored)[0][2].get<std::string>());
  ASSERT_TRUE(record);
  // Trimming worked on the ends of "Bearer ..." as a whole, so the quote that opens kHostile,
  // shielded by the prefix, is kept, and only the final backslash is lost.
  EXPECT_EQ(record->dump(), Json({{"__version", "0"}, {"value", kHostile.substr(0, kHostile.size() - 1)}}).dump())
      << "the token is normalised (its trailing backslash trimmed) and stored in the platform's record";
  EXPECT_EQ((*stored)[1][0], "session");
}

}  // namespace
}  // namespace quibrelle::console
