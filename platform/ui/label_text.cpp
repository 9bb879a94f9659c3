// Label texts with '&' marking a keyboard shortcut ("&&" stands for '&').
#include "platform/ui/label_text.h"
#include "platform/ui/ui.h"

#include <string>

namespace qv::ui {

// Each lone '&' is dropped and "&&" becomes one '&', so "Save &As && Close" gives "Save As &
// Close"; a lone '&' at the very end is dropped too.
std::string PlainLabel(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// GTK's mnemonic mark is '_', so a lone '&' becomes '_', "&&" becomes a plain '&', and every
// existing '_' is doubled to stay literal: "&File_Name" gives "_File__Name".
std::string GtkMnemonicLabel(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }

// Names that keep their capital.
bool ProperName(const std::string& word) {
  static const char* const kNames[] = {"Vexa", "Quillon", "Dazar", "Lantra", "Tavrik", "Linux", "Windows"};
  for (const char* n : kNames)
    if (word == n) return true;
  return false;
}

// "Word" (after any '&'): one capital, then lower-case letters only.
bool OnlyCapitalised(const std::string& word) {
  // The '&' marks are removed first, so "&Enable" is judged as "Enable"; words of fewer than two
  // letters, such as "A", are never lowered.
  std::string letters = PlainLabel(word);
  if (letters.size() < 2 || !Upper(letters[0]) || ProperName(letters)) return false;
  for (size_t i = 1; i < letters.size(); ++i)
    if (!Lower(letters[i])) return false;
  return true;
}

}  // namespace

std::string DesktopLabel(const std::string& text) {
  std::string s = text;
  // No space before a final colon, none after it.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (!s.empty() && s.back() == ':') {
    s.pop_back();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    s += ':';
  }
  std::string out;
  bool first = true;
  bool sentenceEnd = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      // A run of blanks collapses to one, and blanks at the start are dropped because out is still
      // empty then.
      if (out.empty() || out.back() != ' ') out += ' ';  // one blank between words
      ++i;
      continue;
    }
    if (s[i] == '\n') {
      out += s[i++];
      continue;
    }
    // The product's names stand as they are.
    bool named = false;
    // These phrases are tried at each word start and copied whole, so their later capitals are not
    // lowered; "Vexa KEL/Server" keeps "Server" because the phrase ends before the slash.
    for (const char* phrase : {"Vexa Web Access", "Vexa Quillon", "Vexa KEL"}) {
      size_t n = std::char_traits<char>::length(phrase);
      if (s.compare(i, n, phrase) == 0) {
        out += phrase;
        i += n;
        first = false;
        sentenceEnd = false;
        named = true;
        break;
      }
    }
    if (named) continue;
    size_t end = s.find_first_of(" \n", i);
    if (end == std::string::npos) end = s.size();
    std::string word = s.substr(i, end - i);
    std::string bare = word;
    while (!bare.empty() && (bare.back() == ':' || bare.back() == '.' || bare.back() == ',' || bare.back() == '?'))
      bare.pop_back();
    // Only the first capital letter of the word is lowered, so "&Domain" becomes "&domain" and
    // "Tokencode:" becomes "tokencode:" once its trailing punctuation is ignored.
    if (!first && !sentenceEnd && OnlyCapitalised(bare)) {
      for (char& c : word) {
        if (Upper(c)) {
          c = static_cast<char>(c - 'A' + 'a');
          break;
        }
      }
    }
    // A new sentence, or a message after "Local:", keeps its capital.
    sentenceEnd = !word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!' || word.back() == ':');
    first = false;
    out += word;
    i = end;
  }
  return out;
}

}  // namespace qv::ui
