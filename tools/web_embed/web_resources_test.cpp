// The embedded pages match the page build byte for byte, answer with the right MIME types, and
// every script and style sheet a page names is embedded too.
#include "shell/web_resources.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quibrelle::shell::find_web_resource;
using quibrelle::shell::web_resources;
using quibrelle::shell::WebResource;

namespace {

// Compares the table compiled into the program with the page build on disk, then checks how the
// pages refer to each other's files. Tests walk the whole table with web_resources or fetch one
// entry with find_web_resource, and text_of turns an entry into a string for comparing and
// searching. They share no changing state and can run in any order, but the directory in
// QUIBRELLE_WEB_DIST_DIR must hold the same build that was embedded.
const char* const kPages[] = {
    "windows/index.html",          "windows/widget.html",         "windows/update.html",
    "windows/security-notice.html", "windows/force-reminder.html", "windows/low-balance-alert.html",
};

// The length comes from size rather than a terminator, so zero bytes inside images or fonts are
// kept.
std::string text_of(const WebResource& resource) {
  return std::string(reinterpret_cast<const char*>(resource.data), resource.size);
}

// Binary mode keeps line endings untouched. A file that can't be opened gives an empty string,
// which then fails to match any embedded file with content.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WebResources, EveryBuiltFileIsEmbeddedByteForByte) {
  const fs::path dist = QUIBRELLE_WEB_DIST_DIR;
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) on_disk.push_back(fs::relative(entry.path(), dist).generic_string());
  }
  // Equal counts, together with each disk path being found below, mean the table holds no leftover
  // entry that the build lacks.
  ASSERT_EQ(on_disk.size(), web_resources().size());
  for (const std::string& path : on_disk) {
    const WebResource* resource = find_web_resource(path);
    ASSERT_NE(resource, nullptr) << path;
    EXPECT_EQ(text_of(*resource), read_file(dist / path)) << path;
  }
}

TEST(WebResources, TheSixPagesAreHtml) {
  for (const char* page : kPages) {
    const WebResource* resource = find_web_resource(page);
    ASSERT_NE(resource, nullptr) << page;
    EXPECT_EQ(resource->mime, "text/html; charset=utf-8") << page;
    EXPECT_NE(text_of(*resource).find("lang=\"zh-CN\""), std::string::npos) << page;
  }
}

TEST(WebResources, LookupIsExactAndIgnoresLeadingSlashes) {
  EXPECT_EQ(find_web_resource("/windows/widget.html"), find_web_resource("windows/widget.html"));
  // Both slashes are stripped. This also shows that the two lookups above were not equal merely by
  // both being null.
  EXPECT_NE(find_web_resource("//windows/widget.html"), nullptr);
  // Apart from leading slashes, nothing is normalised: letter case, a query, a ".." step or a
  // trailing slash each make the path miss. "" and "/" both come down to an empty path.
  for (const char* missing : {"", "/", "windows", "windows/", "windows/widget", "windows/widget.html?x=1",
                              "Windows/widget.html", "windows/../windows/widget.html", "windows/widget.html/"}) {
    EXPECT_EQ(find_web_resource(missing), nullptr) << missing;
  }
}

// The content security policy allows no inline script: every script of a page must be a file
// that is embedded, and so must every style sheet and preloaded module.
TEST(WebResources, PagesLoadOnlyEmbeddedFilesAndNoInlineScript) {
  // The group captures the tag's attributes, which are searched for src= below.
  const std::regex script_tag(R"(<script\b([^>]*)>)");
  const std::regex reference(R"((?:src|href)="([^"]+)\")");
  for (const char* page : kPages) {
    const std::string html = text_of(*find_web_resource(page));
    for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it) {
      EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << page << ": inline script " << it->str();
    }
    int references = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      // Relative links and full https addresses both fail here; only paths from the root are
      // accepted, and the lookup drops their leading slash.
      ASSERT_TRUE(target.starts_with("/")) << page << ": " << target;
      EXPECT_NE(find_web_resource(target), nullptr) << page << ": " << target;
      ++references;
    }
    // Without a minimum, a page with no links at all would pass the loop unchecked.
    EXPECT_GE(references, 2) << page << " loads no script or no style sheet";
  }
}

TEST(WebResources, AssetsCarryTheirTypes) {
  int scripts = 0;
  int styles = 0;
  for (const WebResource& resource : web_resources()) {
    if (resource.path.ends_with(".js")) {
      EXPECT_EQ(resource.mime, "text/javascript; charset=utf-8");
      ++scripts;
    } else if (resource.path.ends_with(".css")) {
      EXPECT_EQ(resource.mime, "text/css; charset=utf-8");
      ++styles;
    }
    // Applies to every entry, not just scripts and styles: a file outside these two directories
    // fails.
    EXPECT_TRUE(resource.path.starts_with("windows/") || resource.path.starts_with("assets/")) << resource.path;
  }
  // Guards against the type checks passing only because the loop met no such file.
  EXPECT_GT(scripts, 0);
  EXPECT_GT(styles, 0);
}

// The pages were built with the same settings as the core: each value appears in a script as a
// whole string literal (whatever quotes the minifier chose).
TEST(WebResources, PagesCarryTheCoreBuildSettings) {
  namespace build = quibrelle::build;
  const std::string_view settings[] = {build::kVersion,           build::kIdentifier,         build::kVendorBaseUrl,
                                       build::kDeepseekApiOrigin, build::kDeepseekPlatformOrigin, build::kDeepseekChatOrigin,
                                       build::kPlatformName};
  // The scripts are joined because a setting may sit in any one of them.
  std::string scripts;
  for (const WebResource& resource : web_resources()) {
    if (resource.path.ends_with(".js")) scripts += text_of(resource);
  }
  for (std::string_view value : settings) {
    bool found = false;
    for (const char quote : {'"', '\'', '`'}) {
      // Matching the quotes on both sides stops a value from being found inside a longer one:
      // "1.2" does not match within "11.2".
      found = found || scripts.find(quote + std::string(value) + quote) != std::string::npos;
    }
    EXPECT_TRUE(found) << value;
  }
}

}  // namespace
