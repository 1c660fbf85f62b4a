// Build step: turns the built front end into the embedded asset table.
//
//   asset_pack <front-end output folder> <output folder> [<namespace> <blob symbol>]
//
// The table goes into namespace quillora::shell::assets (blob symbol qt_asset_blob) unless another
// namespace and symbol are given (tests build a second table that way).
// Every file becomes one brotli stream (22-bit window) keyed by "/" + its path inside the folder.
// The output folder receives:
//   assets.blob       the streams, one after another
//   assets_blob.S     assembler that embeds assets.blob with .incbin
//   asset_keys.gperf  the keys for gperf's perfect hash (key -> entry index)
//   asset_table.cpp   the entry table and the script hash list
// Files are rewritten only when their content changes, so an unchanged front end rebuilds nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;
constexpr int kQuality = 11;

struct Entry {
  std::string key;
  uint64_t offset = 0;
  uint64_t stored = 0;
  uint64_t size = 0;
};

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool write_if_changed(const fs::path& p, const std::string& content) {
  std::string old;
  if (fs::exists(p) && read_all(p, old) && old == content) return true;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

// One complete stream through the streaming encoder, which writes the 22-bit window into the
// header for every input (the one-shot call shortens the header of an empty input to 16 bits).
bool compress(const std::string& input, std::string& out) {
  BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return false;
  BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, kQuality);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(std::min<size_t>(input.size(), 1u << 30)));
  out.clear();
  size_t avail_in = input.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(input.data());
  bool ok = true;
  uint8_t buffer[1 << 16];
  while (true) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr)) {
      ok = false;
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (BrotliEncoderIsFinished(st)) break;
  }
  BrotliEncoderDestroyInstance(st);
  return ok;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

// A C string literal (also valid as a gperf keyword) for arbitrary bytes.
std::string c_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: asset_pack <front-end output folder> <output folder> [<namespace> <blob symbol>]\n";
    return 2;
  }
  const std::string ns = argc == 5 ? argv[3] : "quillora::shell::assets";
  const std::string blob_symbol = argc == 5 ? argv[4] : "qt_asset_blob";
  const fs::path dist = argv[1];
  const fs::path out_dir = argv[2];
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::cerr << "asset_pack: front-end output folder not found: " << dist << "\n";
    return 1;
  }
  fs::create_directories(out_dir, ec);

  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), dist).generic_string();
    files.emplace_back("/" + rel, it->path());
  }
  if (ec) {
    std::cerr << "asset_pack: cannot walk " << dist << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "asset_pack: " << dist << " holds no files\n";
    return 1;
  }

  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> scripts;  // (sort key, hash text)
  for (const auto& [key, path] : files) {
    std::string bytes, stream;
    if (!read_all(path, bytes)) {
      std::cerr << "asset_pack: cannot read " << path << "\n";
      return 1;
    }
    if (!compress(bytes, stream)) {
      std::cerr << "asset_pack: compression failed for " << path << "\n";
      return 1;
    }
    entries.push_back({key, blob.size(), stream.size(), bytes.size()});
    blob += stream;
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) scripts.emplace_back(lower(key) + '\0' + key, script_hash(bytes));
  }
  std::sort(scripts.begin(), scripts.end());

  const fs::path blob_path = fs::absolute(out_dir / "assets.blob");
  if (!write_if_changed(blob_path, blob)) {
    std::cerr << "asset_pack: cannot write " << blob_path << "\n";
    return 1;
  }

  std::string asm_text =
      "// Generated by asset_pack: the embedded front-end streams.\n"
      "  .section .rodata.qt_assets,\"a\",@progbits\n"
      "  .balign 16\n"
      "  .globl " + blob_symbol + "\n"
      "  .type " + blob_symbol + ", @object\n" +
      blob_symbol + ":\n"
      "  .incbin " + c_literal(blob_path.string()) + "\n"
      "  .byte 0\n"
      "  .size " + blob_symbol + ", . - " + blob_symbol + "\n"
      "  .section .note.GNU-stack,\"\",@progbits\n";

  std::string gperf =
      "%language=C++\n"
      "%define class-name AssetKeyHash\n"
      "%define lookup-function-name lookup\n"
      "%struct-type\n"
      "%readonly-tables\n"
      "%compare-lengths\n"
      "%define initializer-suffix ,-1\n"
      "struct AssetSlot { const char* name; int index; };\n"
      "%%\n";
  for (size_t i = 0; i < entries.size(); ++i) gperf += c_literal(entries[i].key) + ", " + std::to_string(i) + "\n";
  gperf += "%%\n";

  std::ostringstream table;
  table << "// Generated by asset_pack from the built front end. Do not edit.\n"
           "#include <cstring>\n\n"
           "#include \"shell/assets.hpp\"\n\n"
           "extern \"C\" const uint8_t " << blob_symbol << "[];\n\n"
           "namespace {\n"
           "#include \"asset_keys_hash.inc\"\n"
           "}  // namespace\n\n"
           "namespace " << ns << " {\n\n"
        << (ns == "quillora::shell::assets" ? "" : "using quillora::shell::assets::StoredAsset;\n\n")
        << "namespace {\n"
           "using namespace std::string_view_literals;\n"
           "const StoredAsset kEntries[] = {\n";
  for (const auto& e : entries)
    table << "    {" << c_literal(e.key) << "sv, {" << blob_symbol << " + " << e.offset << ", " << e.stored << "}, " << e.size
          << "},\n";
  table << "};\n\n"
           "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& s : scripts) table << "    " << c_literal(s.second) << "sv,\n";
  if (scripts.empty()) table << "    \"\"sv,\n";
  table << "};\n"
        << "constexpr size_t kScriptHashCount = " << scripts.size() << ";\n"
        << "}  // namespace\n\n"
           "std::span<const StoredAsset> entries() { return kEntries; }\n\n"
           "const StoredAsset* find(std::string_view key) {\n"
           "  const AssetSlot* slot = AssetKeyHash::lookup(key.data(), key.size());\n"
           "  if (!slot || slot->index < 0) return nullptr;\n"
           "  return &kEntries[slot->index];\n"
           "}\n\n"
           "std::span<const std::string_view> script_hashes() {\n"
           "  return std::span<const std::string_view>(kScriptHashes, kScriptHashCount);\n"
           "}\n\n"
           "}  // namespace " << ns << "\n";

  if (!write_if_changed(out_dir / "assets_blob.S", asm_text) || !write_if_changed(out_dir / "asset_keys.gperf", gperf) ||
      !write_if_changed(out_dir / "asset_table.cpp", table.str())) {
    std::cerr << "asset_pack: cannot write the generated sources into " << out_dir << "\n";
    return 1;
  }
  std::cout << "asset_pack: " << entries.size() << " assets, " << blob.size() << " bytes stored, "
            << scripts.size() << " script hashes\n";
  return 0;
}
