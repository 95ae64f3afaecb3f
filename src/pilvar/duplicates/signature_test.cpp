#include "pilvar/duplicates/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pilvar/database/test_support.h"
#include "pilvar/util/digest.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;

TEST(NormalizedStem, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Testing-1", "testing"},
      {"Testing_2", "testing"},
      {"Testing copy", "testing"},
      {"Testing Copy 3", "testing"},
      {"Testing (1)", "testing"},
      {"Report 2019", "report"},
      {"Report2019", "report2019"},
      {"IMG_0001", "img"},
      {"Scan 1 (2)", "scan"},           // rule 3, then rule 4
      {"copy", "copy"},                 // nothing left: the lower-cased stem
      {"  COPY ", "  copy "},           // ... not stripped
      {"Testing (1) copy", "testing"},  // rule 2, then rule 3
      {"Testing copy (1)", "testing copy"},
      {"photocopy", "photo"},  // "copy" need not start a word
      {"copy of report", "copy of report"},
      {"Copy of report_00042", "copy of report"},
      {"a-1-2", "a-1"},  // each rule applies once
      {"x (2) (3)", "x (2)"},
      {"v2", "v2"},
      {"  Mixed Case  ", "mixed case"},
      {"ÉTÉ (2)", "été"},                  // Unicode lower-casing
      {"Résumé\u00a0copy", "résumé"},      // Unicode white space
      {"Jahr\u00a0\u0661\u0662", "jahr"},  // Unicode decimal digits
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalized_stem(in), want) << in;
}

class SignatureTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  struct Member {
    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    zip_flags_t name_encoding = ZIP_FL_ENC_UTF_8;
  };

  // A ZIP archive written by libzip with the members in the given order.
  fs::path zip(const std::string& name, const std::vector<Member>& members,
               const char* password = nullptr) {
    fs::path p = dir_.path() / name;
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const Member& m : members) {
      zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
      zip_int64_t i = zip_file_add(z, m.name.c_str(), src, m.name_encoding);
      EXPECT_GE(i, 0) << zip_strerror(z);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(i), m.method, 0);
      if (password != nullptr) {
        encryption_ok_ =
            zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_128, password) == 0;
      }
    }
    EXPECT_EQ(zip_close(z), 0);
    return p;
  }

  static std::vector<Member> document(const std::string& body, const std::string& core) {
    return {{"[Content_Types].xml", "<Types/>"},
            {"_rels/", ""},
            {"word/document.xml", body},
            {"docProps/core.xml", core},
            {"docProps/app.xml", "<app>" + core + "</app>"},
            {"word/settings.xml", "<settings rsid='" + core + "'/>"}};
  }

  static std::string sha(const std::string& bytes) {
    Sha256 s;
    s.update(bytes);
    return s.hex_digest();
  }

  db::test::TempDir dir_;
  bool encryption_ok_ = false;
};

TEST_F(SignatureTest, TextNormalisesLineEndsAndOuterWhiteSpace) {
  const auto base = content_signature(write("a.txt", "alpha beta\ngamma\n"));
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "text:" + sha("alpha beta\ngamma"));
  const std::vector<std::string> same = {
      "alpha beta\r\ngamma\r\n",          // CR LF
      "alpha beta\rgamma\r",              // old Mac
      "alpha beta  \t\ngamma   \n\n\n",   // trailing blanks and blank lines
      "\n\n  \nalpha beta\ngamma",        // leading blank lines
      "alpha beta\u3000\r\ngamma\u00a0",  // Unicode white space at line ends
  };
  for (const std::string& text : same) {
    EXPECT_EQ(content_signature(write("b.txt", text)), base) << text;
  }
  const std::vector<std::string> different = {
      "alpha  beta\ngamma\n",   // white space inside a line
      "alpha beta\n\ngamma\n",  // an inner blank line
      "\xEF\xBB\xBF"
      "alpha beta\ngamma",      // a byte-order mark stays
      "alpha beta\n  gamma\n",  // indentation
  };
  for (const std::string& text : different) {
    EXPECT_NE(content_signature(write("c.txt", text)), base) << text;
  }
}

TEST_F(SignatureTest, TextWithInvalidUtf8StillSigns) {
  // Each invalid sequence becomes U+FFFD; the same text with the replacement spelt out
  // gives the same signature.
  const auto bad = content_signature(write("bad.csv", "a\xC3(b\xED\xA0\x80z\xF0\x9F\x98"));
  const auto good = content_signature(write("good.csv", "a\uFFFD(b\uFFFD\uFFFD\uFFFDz\uFFFD"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad, good);
}

TEST_F(SignatureTest, ExtensionDecidesTheKind) {
  const std::string text = "same words\n";
  EXPECT_FALSE(content_signature(write("x.pdf", text)));
  EXPECT_FALSE(content_signature(write("x.jpg", text)));
  EXPECT_FALSE(content_signature(write("noext", text)));
  fs::path odd = write("x.bin", text);
  EXPECT_TRUE(content_signature(odd, ".TXT"));          // the inventory's extension wins
  EXPECT_TRUE(content_signature(write("x.MD", text)));  // the path's, in any case
  EXPECT_FALSE(content_signature(write("y.txt", text), ".pdf"));
  EXPECT_FALSE(content_signature(dir_.path() / "missing.txt"));
}

TEST_F(SignatureTest, SizeCapIsInclusive) {
  fs::path p = dir_.path() / "big.log";
  std::ofstream(p).put('x');
  fs::resize_file(p, SIGNATURE_SIZE_CAP);
  EXPECT_TRUE(content_signature(p));
  fs::resize_file(p, SIGNATURE_SIZE_CAP + 1);
  EXPECT_FALSE(content_signature(p));
}

TEST_F(SignatureTest, OfficeDocumentIgnoresVolatileParts) {
  auto first = content_signature(zip("a.docx", document("<body>hello</body>", "2020-01-01")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("ooxml:", 0), 0u);
  // Saved again: new properties and settings, members in another order, other compression.
  auto members = document("<body>hello</body>", "2024-06-30T10:00:00Z");
  std::reverse(members.begin(), members.end());
  for (Member& m : members) m.method = ZIP_CM_STORE;
  EXPECT_EQ(content_signature(zip("b.docx", members)), first);
  // The body changed.
  EXPECT_NE(content_signature(zip("c.docx", document("<body>hello!</body>", "2020-01-01"))), first);
  // A renamed content part is a change too: names are part of the signature.
  auto renamed = document("<body>hello</body>", "2020-01-01");
  renamed[2].name = "word/document2.xml";
  EXPECT_NE(content_signature(zip("d.docx", renamed)), first);
}

TEST_F(SignatureTest, SpreadsheetIgnoresCalculationChain) {
  std::vector<Member> a = {{"xl/workbook.xml", "<wb/>"}, {"xl/calcChain.xml", "<c r='A1'/>"}};
  std::vector<Member> b = {{"xl/workbook.xml", "<wb/>"}, {"XL/CALCCHAIN.XML", "<c r='B7'/>"}};
  std::vector<Member> c = {{"xl/workbook.xml", "<wb/>"}};
  const auto sig = content_signature(zip("a.xlsx", a));
  ASSERT_TRUE(sig);
  EXPECT_EQ(content_signature(zip("b.xlsx", b)), sig);
  EXPECT_EQ(content_signature(zip("c.xlsx", c)), sig);
  EXPECT_EQ(*sig, "ooxml:" + sha(std::string("xl/workbook.xml") + '\0' + "<wb/>"));
}

TEST_F(SignatureTest, NamesAreDecodedAsTheArchiveDeclares) {
  // 0x81 is u-umlaut in code page 437, the encoding of names not flagged UTF-8.
  auto cp437 = content_signature(
      zip("a.pptx", {{"ppt/\x81.xml", "<s/>", ZIP_CM_DEFLATE, ZIP_FL_ENC_CP437}}));
  auto utf8 = content_signature(zip("b.pptx", {{"ppt/\u00fc.xml", "<s/>"}}));
  ASSERT_TRUE(cp437);
  EXPECT_EQ(cp437, utf8);
}

TEST_F(SignatureTest, ArchivesWithoutContentOrDamagedGiveNone) {
  EXPECT_FALSE(content_signature(
      zip("props.docx",
          {{"docProps/", ""}, {"docProps/core.xml", "<c/>"}, {"docProps/custom.xml", "<c/>"}})));
  EXPECT_FALSE(content_signature(write("report.docx", "this is not a zip archive")));
  EXPECT_FALSE(content_signature(write("empty.xlsx", "")));

  // A flipped byte inside stored member data fails the checksum test.
  fs::path p = zip("crc.docx", {{"word/document.xml", std::string(200, 'q'), ZIP_CM_STORE}});
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  const auto at = bytes.find(std::string(200, 'q'));
  ASSERT_NE(at, std::string::npos);
  f.seekp(static_cast<std::streamoff>(at + 100));
  f.put('r');
  f.close();
  EXPECT_FALSE(content_signature(p));

  // A truncated archive (no central directory).
  fs::path whole = zip("whole.docx", document("<body/>", "t"));
  fs::path cut = dir_.path() / "cut.docx";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) / 2);
  EXPECT_FALSE(content_signature(cut));
}

TEST_F(SignatureTest, UnreadableMembersGiveNone) {
  fs::path enc = zip("enc.docx", {{"word/document.xml", "<secret/>"}}, "pw");
  if (!encryption_ok_) GTEST_SKIP() << "libzip built without encryption support";
  EXPECT_FALSE(content_signature(enc));

  // An unknown compression method (97) patched into both headers of a stored member.
  fs::path p = zip("method.docx", {{"word/document.xml", "<doc/>", ZIP_CM_STORE}});
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  for (auto [sig, offset] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 8},
                             std::pair<std::string, std::size_t>{"PK\x01\x02", 10}}) {
    const auto at = bytes.find(sig);
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + offset));
    f.put('\x61');
  }
  f.close();
  EXPECT_FALSE(content_signature(p));
}

}  // namespace
}  // namespace pilvar::duplicates
