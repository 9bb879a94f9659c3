/*
 * Tests the template cache, the value filler and the language list. Each fixture test builds its
 * own instance and global directories under a private test root, points the settings at the
 * instance directory and starts the cache with the global one. TearDown ends the cache, so no file
 * read in one test is served in the next. Because a file stays cached once read, each test writes
 * its files before it first asks for them. The standalone tests call FillTemplate and
 * LanguagePieces directly, and the last test fills every shipped page and message from the tree
 * named by QV_SOURCE_DIR.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/paths/test_root.h"

namespace lantra {
namespace {

namespace fs = std::filesystem;

// gtest sets up a registered environment before the first test runs; the pointer is kept only so
// that the registration happens at static initialization.
auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("web_templates_test"));

// Parent directories are created so that nls/<language>/ files can be written in one call. Binary
// mode keeps "\r\n" line ends and NUL bytes exactly as given, which the strings.txt and image
// tests depend on.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the running test, so files written by one test are never found
    // by another.
    base_ = fs::path(qv::paths::Root()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    instance_ = base_ / "site";
    global_ = base_ / "global";
    fs::create_directories(instance_);
    fs::create_directories(global_);
    // The instance directory is the first one searched; the global directory passed to
    // InitTemplates is searched after it.
    std::strcpy(s_.TemplatesPath, instance_.c_str());
    ASSERT_TRUE(InitTemplates(global_.string()));
  }
  // Ending the cache here lets the next test's InitTemplates start with nothing cached.
  void TearDown() override { TermTemplates(); }

  std::string Error(const char* langs, const char* msg = "m") { return GenHTMLError(langs, msg, s_); }

  fs::path base_, instance_, global_;
  LANTRA_SETTINGS s_;
};

// All language files are tried before any neutral file: "fr,de" finds de in the global directory
// ahead of the instance's neutral file. " en" with a leading space is not a usable piece, a ";q="
// suffix is cut off, a piece holding a path is skipped, and "EN" still finds nls/en.
TEST_F(TemplatesTest, LanguageListPicksTheFile) {
  Write(instance_ / "error.htm", "neutral:%s");
  Write(instance_ / "nls/en/error.htm", "en:%s");
  Write(global_ / "nls/de/error.htm", "global-de:%s");
  struct Case {
    const char* langs;
    const char* want;
  } cases[] = {
      {"fr,en", "en:m"},          {"fr", "neutral:m"},        {"", "neutral:m"},
      {"fr, en", "neutral:m"},    {"en;q=0.8", "en:m"},       {"fr,de", "global-de:m"},
      {"../../x,en", "en:m"},     {"EN", "en:m"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.langs), c.want) << c.langs;
}

TEST_F(TemplatesTest, OneDirectoryIsSearchedOnceAndFilesAreReadOnce) {
  // Instance and global are set to the same directory, so a search that visited both would double
  // the count checked below.
  std::strcpy(s_.TemplatesPath, global_.c_str());
  Write(global_ / "error.htm", "neutral:%s");
  size_t before = TemplateDiskReads();
  EXPECT_EQ(Error("fr"), "neutral:m");
  EXPECT_EQ(TemplateDiskReads() - before, 2u);  // nls/fr/error.htm, error.htm
  Write(global_ / "error.htm", "edited:%s");
  // The file on disk was edited, but the cached text is still served, and the read count stays at
  // 2.
  EXPECT_EQ(Error("fr"), "neutral:m");  // kept until the end
  EXPECT_EQ(TemplateDiskReads() - before, 2u);
}

TEST_F(TemplatesTest, FixedPagesWhenFilesAreMissingOrBroken) {
  EXPECT_EQ(Error("en", "<gone & lost>"),
            "<HTML><HEAD><TITLE>Vexa Web Access Authentication  Extension Error</TITLE></HEAD><BODY><H1>Vexa Web "
            "Access Authentication Extension Error.</H1><HR><H1>&lt;gone &amp; lost&gt;</H1><HR><HR></BODY></HTML>");
  // A missing page falls back to the fixed kResource105 text. Only the error page is built from
  // the message, with the message escaped.
  EXPECT_EQ(GenHTMLText(kNotFound, "", {}, s_), kResource105);
  Write(instance_ / "redirect.htm", "go %s then %s and %d");  // asks for more than one value
  // A template that asks for more values than are given cannot be filled, so it gets the same
  // fallback as a missing file.
  EXPECT_EQ(GenHTMLText(kRedirect, "", {TemplateValue::Text("/x")}, s_), kResource105);
  Write(instance_ / "forbidden.htm", "100%% %x %");
  // "%%" becomes '%', while "%x" and a trailing '%' are copied unchanged.
  EXPECT_EQ(GenHTMLText(kForbidden, "", {}, s_), "100% %x %");
}

TEST_F(TemplatesTest, PromptValuesInOrderAndEscaped) {
  Write(instance_ / "passcode.htm", "%s|%s|%s|%s|%d|%d|%d|%d|%d|%d|%s");
  std::string page = GenHTML(kPasscode, "", "Enter \"code\"", "/Lantra/webgate.dll", "<b>bob</b>", "/a?b=1&c=2", 8, 4,
                             1, "", s_);
  // '"', '<', '>' and '&' are escaped in every text value. The URL has none of them and passes
  // through unchanged.
  std::string head = "Enter &quot;code&quot;|/Lantra/webgate.dll|&lt;b&gt;bob&lt;/b&gt;|/a?b=1&amp;c=2|8|8|";
  ASSERT_EQ(page.substr(0, head.size()), head);
  // max_pin 8 appears at values 5, 6 and 9, min_pin 4 at value 8 and alphanumeric 1 at value 10.
  // Value 7 is not checked, and value 11, the empty system PIN, ends the page.
  EXPECT_EQ(page.substr(page.size() - 7), "|4|8|1|");
  // The message's kind by position, wherever the template wants it.
  Write(instance_ / "nextprn.htm", "<p class=\"%12$s\">%s</p>%s");
  // The positional %12$s does not consume a value from the sequence, so the two plain %s still
  // take values 1 and 2. The kind defaults to "error".
  EXPECT_EQ(GenHTML(kNextPrn, "", "Wait", "/u", "", "/", 0, 0, 0, "", s_), "<p class=\"error\">Wait</p>/u");
  EXPECT_EQ(GenHTML(kNextPrn, "", "Set", "/u", "", "/", 0, 0, 0, "", s_, kMessageDone),
            "<p class=\"done\">Set</p>/u");
  Write(instance_ / "showsys.htm", "pin %s back to %s");
  // An apostrophe in a value is written as &#39;.
  EXPECT_EQ(GenHTMLShowSys("", "12'34", "/x", s_), "pin 12&#39;34 back to /x");
}

// With the flag passed as true, text values come out escaped (a< becomes a&lt;), and numbers fill
// %s as well as %d.
TEST(FillTemplate, PositionalAndSequentialValues) {
  const std::vector<TemplateValue> values = {TemplateValue::Text("a<"), TemplateValue::Number(7),
                                             TemplateValue::Text("c")};
  struct Case {
    const char* format;
    bool ok;
    const char* want;
  } cases[] = {
      {"%3$s %s %s", true, "c a&lt; 7"},       // a position leaves the sequence where it is
      {"%2$d%2$s%1$s", true, "77a&lt;"},
      {"%03$s", true, "c"},                    // two digits at most, leading zero allowed
      {"%0$s", true, "%0$s"},                  // no value 0: copied
      {"%4$s", false, ""},                     // past the list: refused
      {"%99$s", false, ""},
      {"%100$s", true, "%100$s"},              // three digits: not a position
      {"%1$x %1$", true, "%1$x %1$"},
      {"%1", true, "%1"},
      {"100%% %1$s%", true, "100% a&lt;%"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(FillTemplate(c.format, values, true, &out), c.ok) << c.format;
    // The output is compared only when the fill succeeds; a refused format has no defined output.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.format;
    }
  }
}

// The fr file's empty "3=" falls through to the neutral file. There, the section name matches in
// any case, CRLF and spaces around '=' are accepted, and the "3" in [Other] is ignored. Message
// values are not escaped, so <alice> stays raw.
TEST_F(TemplatesTest, MessagesFallThroughEmptyValues) {
  Write(instance_ / "nls/fr/strings.txt", "[Messages]\n3=\n4=Bonjour %s\n");
  Write(instance_ / "strings.txt", "; default\n[Other]\n3=wrong section\n[messages]\r\n3 = Hello %s\r\n");
  std::vector<TemplateValue> values = {TemplateValue::Text("<alice>")};
  EXPECT_EQ(GenHTMLMessage(3, "fr", values, s_), "Hello <alice>");
  EXPECT_EQ(GenHTMLMessage(4, "fr", values, s_), "Bonjour <alice>");
  EXPECT_EQ(GenHTMLMessage(5, "fr", values, s_), kNoMessageText);
  EXPECT_EQ(GenHTMLMessage(22, "fr", values, s_), kNoMessageText);
  // "Bonjour %s" cannot be filled without a value, and no other file defines 4, so the fixed text
  // is returned.
  EXPECT_EQ(GenHTMLMessage(4, "fr", {}, s_), kNoMessageText);  // needs a value
}

TEST_F(TemplatesTest, ImagesComeAsBytes) {
  // The instance directory has no ok.jpg, so the global one supplies it. The "%s" and the NUL must
  // come back unchanged and at full length 6, proving images are neither filled nor cut at a NUL.
  Write(global_ / "ok.jpg", std::string("\xff\xd8%s\0x", 6));
  size_t length = 0;
  const uint8_t* bytes = GenHTMLImage(kOkImage, "en", &length, s_);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), std::string("\xff\xd8%s\0x", 6));
  EXPECT_EQ(GenHTMLImage(kDeniedImage, "en", &length, s_), nullptr);
}

TEST(LanguagePieces, SplitAsTheyStand) {
  // The quality suffix is removed, and the pieces " en" (leading space), "../x" and the empty
  // piece are all dropped.
  EXPECT_EQ(LanguagePieces("fr-CA,fr;q=0.8, en,../x,,de"), (std::vector<std::string>{"fr-CA", "fr", "de"}));
  EXPECT_TRUE(LanguagePieces("").empty());
}

}  // namespace
}  // namespace lantra

namespace lantra {
namespace {

// The shipped pages and messages fill with the values their kind has.
TEST(ShippedTemplates, FillWithTheirValues) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path dir = fs::path(src) / "packaging/web";
  // These are twelve values in GenHTML's order: values 1 to 4, 11 and 12 are text, and the rest
  // are numbers.
  std::vector<TemplateValue> prompt(12, TemplateValue::Number(4));
  for (int i : {0, 1, 2, 3, 10, 11}) prompt[i] = TemplateValue::Text("t");
  const std::vector<TemplateValue> one = {TemplateValue::Text("a")}, two = {TemplateValue::Text("a"), TemplateValue::Text("b")};
  // The list is indexed by TemplateIndex; an empty list means the page takes no values. The images
  // at the end are never filled, because the loop stops at kOkImage.
  const std::vector<TemplateValue> kinds[kTemplateCount] = {prompt, prompt, prompt, prompt, prompt, two, one, {},
                                                            two,    prompt, one,    one,    one,    {},  {},  {}, {}};
  for (const char* lang : {"", "nls/fr"}) {
    for (int i = 0; i < kOkImage; ++i) {
      std::ifstream in(dir / lang / kTemplateFiles[i], std::ios::binary);
      ASSERT_TRUE(in) << lang << "/" << kTemplateFiles[i];
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string out;
      EXPECT_TRUE(FillTemplate(text, kinds[i], true, &out)) << lang << "/" << kTemplateFiles[i];
      // No "%s" or "$s" left in the output means every conversion in the shipped file found a
      // value.
      EXPECT_EQ(out.find("%s"), std::string::npos) << lang << "/" << kTemplateFiles[i];
      EXPECT_EQ(out.find("$s"), std::string::npos) << lang << "/" << kTemplateFiles[i];
    }
  }
  LANTRA_SETTINGS s;
  std::strcpy(s.TemplatesPath, dir.c_str());
  ASSERT_TRUE(InitTemplates(dir.string()));
  const std::vector<TemplateValue> numbers = {TemplateValue::Number(4), TemplateValue::Number(8)};
  for (int n = 1; n <= 22; ++n) {
    if (n == 17) continue;
    for (const char* langs : {"en", "fr"}) {
      // Messages 20 and 21 take two text values; every other checked number takes two numbers.
      std::string m = GenHTMLMessage(n, langs, n == 20 || n == 21 ? two : numbers, s);
      EXPECT_NE(m, kNoMessageText) << langs << " " << n;
    }
  }
  // Different texts show that the fr file is actually read rather than falling through to the
  // neutral one.
  EXPECT_NE(GenHTMLMessage(3, "fr", {}, s), GenHTMLMessage(3, "en", {}, s));
  size_t length = 0;
  const uint8_t* jpg = GenHTMLImage(kOkImage, "fr", &length, s);
  ASSERT_NE(jpg, nullptr);
  EXPECT_GT(length, 4u);
  // 0xff 0xd8 is the JPEG start-of-image marker.
  EXPECT_EQ(jpg[0], 0xff);
  EXPECT_EQ(jpg[1], 0xd8);
  TermTemplates();
}

}  // namespace
}  // namespace lantra
