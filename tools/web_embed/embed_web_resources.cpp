// Turns every file under a directory into a C++ source holding a sorted table of
// path → MIME type and bytes, with the lookup functions of src/shell/web_resources.hpp.
//
//   embed_web_resources <dist dir> <output .cpp>
//
// The output is rewritten only when its content changes, so an unchanged page build does not
// recompile or relink anything. File contents become string literals (octal escapes for anything
// that is not plain printable ASCII): the compiler reads those far faster than brace lists of
// numbers.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // relative, '/'-separated
  std::string bytes;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

std::string_view mime_for(const std::string& path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  const std::string extension = lower(fs::path(path).extension().string());
  for (const Type& type : kTypes) {
    if (extension == type.extension) return type.mime;
  }
  return "application/octet-stream";
}

// A C++ string literal body for `text` (without the quotes).
void write_literal_body(std::ostream& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // '?' is escaped so no trigraph-like sequence can appear; octal escapes are always three
    // digits, so a following digit can never extend them.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
      out.put(ch);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
    }
  }
}

void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kChunk = 96;
  if (bytes.empty()) {
    out << "\"\"";
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    out << "\n    \"";
    write_literal_body(out, bytes.substr(at, kChunk));
    out << '"';
  }
}

std::string generate(const std::vector<Entry>& entries) {
  std::ostringstream out;
  out << "// Generated from the built pages by embed_web_resources; do not edit.\n"
         "#include \"shell/web_resources.hpp\"\n\n"
         "#include <algorithm>\n\n"
         "namespace quibrelle::shell {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << "\n"
        << "constexpr unsigned char kData" << i << "[] =";
    write_literal(out, entries[i].bytes);
    out << ";\n\n";
  }
  out << "constexpr WebResource kResources[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"";
    write_literal_body(out, entries[i].path);
    out << "\", \"" << mime_for(entries[i].path) << "\", kData" << i << ", " << entries[i].bytes.size() << "},\n";
  }
  if (entries.empty()) out << "    {\"\", \"\", nullptr, 0},\n";
  out << "};\n"
      << "constexpr std::size_t kCount = " << entries.size() << ";\n\n"
      << "}  // namespace\n\n"
         "std::span<const WebResource> web_resources() { return {kResources, kCount}; }\n\n"
         "const WebResource* find_web_resource(std::string_view path) {\n"
         "  while (path.starts_with('/')) path.remove_prefix(1);\n"
         "  const auto all = web_resources();\n"
         "  const auto it = std::lower_bound(all.begin(), all.end(), path,\n"
         "                                   [](const WebResource& r, std::string_view p) { return r.path < p; });\n"
         "  return it != all.end() && it->path == path ? &*it : nullptr;\n"
         "}\n\n"
         "}  // namespace quibrelle::shell\n";
  return out.str();
}

bool read_file(const fs::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_web_resources <dist dir> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code error;
  if (!fs::is_directory(root, error)) {
    std::cerr << "embed_web_resources: not a directory: " << root << "\n";
    return 1;
  }
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    Entry entry{fs::relative(it->path(), root).generic_string(), {}};
    if (!read_file(it->path(), entry.bytes)) {
      std::cerr << "embed_web_resources: cannot read " << it->path() << "\n";
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (error) {
    std::cerr << "embed_web_resources: " << root << ": " << error.message() << "\n";
    return 1;
  }
  // Sorted by byte order, the order std::string_view compares in, which the lookup relies on.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  const std::string text = generate(entries);
  std::string existing;
  if (fs::exists(output) && read_file(output, existing) && existing == text) return 0;

  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "embed_web_resources: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, output, error);
  if (error) {
    std::cerr << "embed_web_resources: cannot write " << output << ": " << error.message() << "\n";
    return 1;
  }
  return 0;
}
