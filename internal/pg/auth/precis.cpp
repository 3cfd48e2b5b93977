// The OpaqueString profile of RFC 8265 over the FreeformClass of RFC 8264,
// with ICU's character properties.

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "internal/pg/auth/scram.h"

namespace pg {

namespace {

using U16 = std::vector<UChar>;

// U16_NEXT joins a surrogate pair into one code point, so the result can be shorter than the
// input.
std::vector<UChar32> CodePoints(const U16& s) {
  std::vector<UChar32> cps;
  cps.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U16_NEXT(s.data(), i, n, c);
    cps.push_back(c);
  }
  return cps;
}

bool Normalize(const UNormalizer2* norm, const U16& in, U16& out) {
  UErrorCode st = U_ZERO_ERROR;
  // The first call only measures. With no buffer, ICU reports U_BUFFER_OVERFLOW_ERROR together
  // with the needed length; that status is expected here and is not a failure.
  int32_t len = unorm2_normalize(norm, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return false;
  out.assign(static_cast<size_t>(len), 0);
  st = U_ZERO_ERROR;
  unorm2_normalize(norm, in.data(), static_cast<int32_t>(in.size()), out.data(), len, &st);
  return U_SUCCESS(st);
}

// A code point that NFKC would change has a compatibility equivalent. Such characters are allowed
// later whatever their category. If ICU fails, the answer is false, and the category test decides
// instead.
bool HasCompat(UChar32 c) {
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&st);
  if (U_FAILURE(st)) return false;
  UChar buf[U16_MAX_LENGTH];
  int32_t len = 0;
  UBool err = false;
  U16_APPEND(buf, len, U16_MAX_LENGTH, c, err);
  if (err) return false;
  return !unorm2_isNormalized(nfkc, buf, len, &st) && U_SUCCESS(st);
}

// Canonical combining class 9 is the virama class, which the joiner rule checks before a ZWNJ or
// ZWJ.
bool IsVirama(UChar32 c) { return u_getCombiningClass(c) == 9; }

int JoiningType(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_JOINING_TYPE); }

bool HasScript(const std::vector<UChar32>& cps, size_t i, UScriptCode script) {
  UErrorCode st = U_ZERO_ERROR;
  // An index past the end counts as no match, so callers can look one place ahead without their
  // own bounds check.
  return i < cps.size() && uscript_getScript(cps[i], &st) == script && U_SUCCESS(st);
}

// RFC 5892 appendix A: the contextual rules for ZWNJ and ZWJ.
bool ContextJ(const std::vector<UChar32>& cps, size_t i) {
  // After a virama, either joiner is allowed. Otherwise only ZWNJ gets the joining-type test, so a
  // ZWJ without a preceding virama is rejected.
  if (i > 0 && IsVirama(cps[i - 1])) return true;
  if (cps[i] != 0x200C) return false;
  // (L|D) T* ZWNJ T* (R|D)
  size_t j = i;
  bool before = false;
  // Steps backwards over transparent characters to the nearest other one, which must join left or
  // dual. If the start is reached first, the ZWNJ is rejected.
  while (j > 0) {
    int jt = JoiningType(cps[--j]);
    if (jt == U_JT_TRANSPARENT) continue;
    before = jt == U_JT_LEFT_JOINING || jt == U_JT_DUAL_JOINING;
    break;
  }
  if (!before) return false;
  // The same scan forwards: the first non-transparent character decides, and running off the end
  // rejects.
  for (j = i + 1; j < cps.size(); ++j) {
    int jt = JoiningType(cps[j]);
    if (jt == U_JT_TRANSPARENT) continue;
    return jt == U_JT_RIGHT_JOINING || jt == U_JT_DUAL_JOINING;
  }
  return false;
}

enum class Exception { kNone, kValid, kContext, kDisallowed };

// RFC 5892 section 2.6.
Exception Exceptions(UChar32 c) {
  switch (c) {
    case 0x00DF: case 0x03C2: case 0x06FD: case 0x06FE: case 0x0F0B: case 0x3007:
      return Exception::kValid;
    case 0x00B7: case 0x0375: case 0x05F3: case 0x05F4: case 0x30FB:
      return Exception::kContext;
    case 0x0640: case 0x07FA: case 0x302E: case 0x302F: case 0x303B:
      return Exception::kDisallowed;
    default: break;
  }
  // Both digit ranges are contextual, so ContextO decides whether they may appear.
  if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) return Exception::kContext;
  if (c >= 0x3031 && c <= 0x3035) return Exception::kDisallowed;
  return Exception::kNone;
}

// RFC 5892 appendix A: the contextual rules of the CONTEXTO exceptions.
bool ContextO(const std::vector<UChar32>& cps, size_t i) {
  UChar32 c = cps[i];
  // The middle dot needs an 'l' on each side, as in "l·l"; at either end of the string it is
  // rejected.
  if (c == 0x00B7) return i > 0 && i + 1 < cps.size() && cps[i - 1] == 0x006C && cps[i + 1] == 0x006C;
  // The Greek keraia needs a Greek character directly after it. At the end of the string,
  // HasScript's bounds check rejects it.
  if (c == 0x0375) return HasScript(cps, i + 1, USCRIPT_GREEK);
  if (c == 0x05F3 || c == 0x05F4) return i > 0 && HasScript(cps, i - 1, USCRIPT_HEBREW);
  if (c == 0x30FB) {
    // The Katakana middle dot passes if any character anywhere in the string is Hiragana, Katakana
    // or Han, not only a neighbour; the dot itself does not count.
    for (size_t j = 0; j < cps.size(); ++j) {
      if (HasScript(cps, j, USCRIPT_HIRAGANA) || HasScript(cps, j, USCRIPT_KATAKANA) ||
          HasScript(cps, j, USCRIPT_HAN)) {
        return true;
      }
    }
    return false;
  }
  // Arabic-Indic digits and extended Arabic-Indic digits do not mix.
  bool extended = c >= 0x06F0;
  // For example, U+0661 is rejected when U+06F1 appears anywhere in the string, while U+0661
  // U+0662 passes.
  for (UChar32 o : cps) {
    if (extended ? (o >= 0x0660 && o <= 0x0669) : (o >= 0x06F0 && o <= 0x06F9)) return false;
  }
  return true;
}

// Whether the code point at `i` is PVALID or FREE_PVAL in the
// FreeformClass (RFC 8264 section 8 and 9.11), its contextual rule
// included.
bool Allowed(const std::vector<UChar32>& cps, size_t i) {
  UChar32 c = cps[i];
  // The fixed exception list is checked before any property, so these code points never reach the
  // tests below.
  switch (Exceptions(c)) {
    case Exception::kValid: return true;
    case Exception::kContext: return ContextO(cps, i);
    case Exception::kDisallowed: return false;
    case Exception::kNone: break;
  }
  int8_t gc = u_charType(c);
  // Noncharacters carry the unassigned category but are let past here; the noncharacter test
  // further down rejects them instead.
  if (gc == U_UNASSIGNED && !u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT)) return false;  // unassigned
  if (c >= 0x21 && c <= 0x7E) return true;                                                          // ASCII7
  if (u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return ContextJ(cps, i);
  int hst = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
  // Conjoining jamo are rejected. Precomposed Hangul syllables have a different syllable type and
  // go on to the later tests.
  if (hst == U_HST_LEADING_JAMO || hst == U_HST_VOWEL_JAMO || hst == U_HST_TRAILING_JAMO) return false;  // old jamo
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
      u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT)) {
    return false;
  }
  if (gc == U_CONTROL_CHAR) return false;
  // This comes after the control and ignorable tests but before the category switch. So a
  // character with a compatibility decomposition passes even when its category is missing from the
  // list below.
  if (HasCompat(c)) return true;
  switch (gc) {
    // Letters and digits.
    case U_LOWERCASE_LETTER: case U_UPPERCASE_LETTER: case U_OTHER_LETTER: case U_DECIMAL_DIGIT_NUMBER:
    case U_MODIFIER_LETTER: case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK:
    // Other letters and digits.
    case U_TITLECASE_LETTER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_ENCLOSING_MARK:
    // Spaces, symbols and punctuation.
    case U_SPACE_SEPARATOR:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION:
      return true;
    // Every other category is rejected, including format, private use, surrogate, and line or
    // paragraph separators.
    default:
      return false;
  }
}

}  // namespace

std::pair<std::string, errors::Error> PrecisOpaqueString(std::string_view password) {
  // Printable ASCII and the space come out as they go in (no mapping, NFC
  // leaves them alone, all are allowed): no need to ask ICU.
  bool printableAscii = !password.empty();
  // The flag starts false for an empty password, so "" skips this shortcut and is later rejected
  // as empty.
  for (char c : password) printableAscii = printableAscii && c >= 0x20 && c <= 0x7e;
  if (printableAscii) return {std::string(password), {}};

  // UTF-8 in, UTF-16 for ICU.
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, password.data(), static_cast<int32_t>(password.size()), &st);
  // Measuring is expected to end in U_BUFFER_OVERFLOW_ERROR; ill-formed UTF-8 yields a different
  // failure and is reported here.
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return {"", errors::New("password is not valid UTF-8")};
  U16 text(static_cast<size_t>(len), 0);
  st = U_ZERO_ERROR;
  u_strFromUTF8(text.data(), len, nullptr, password.data(), static_cast<int32_t>(password.size()), &st);
  if (U_FAILURE(st)) return {"", errors::New("password is not valid UTF-8")};

  // Additional mapping: non-ASCII spaces become U+0020. Every space
  // separator lies in the basic plane, so this works unit by unit.
  for (UChar& u : text) {
    // For example, U+00A0 and U+3000 become U+0020. Surrogate units are skipped because they are
    // halves of supplementary characters.
    if (!U16_IS_SURROGATE(u) && u != 0x20 && u_charType(u) == U_SPACE_SEPARATOR) u = 0x20;
  }

  st = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
  U16 normalized;
  // Normalization runs after the space mapping, so the code points checked and returned below are
  // the normalized ones.
  if (U_FAILURE(st) || !Normalize(nfc, text, normalized)) return {"", errors::New("password normalization failed")};

  std::vector<UChar32> cps = CodePoints(normalized);
  if (cps.empty()) return {"", errors::New("password is empty after preparation")};
  for (size_t i = 0; i < cps.size(); ++i) {
    // Each code point is checked with the whole sequence available, because the contextual rules
    // look at neighbours or at the entire string. Only the first failure is reported, e.g. U+00AD,
    // which is default-ignorable.
    if (!Allowed(cps, i)) {
      char text[64];
      std::snprintf(text, sizeof text, "password contains a disallowed character U+%04X",
                    static_cast<unsigned>(cps[i]));
      return {"", errors::New(text)};
    }
  }

  st = U_ZERO_ERROR;
  // Converts back to UTF-8 with the same measure-then-fill pattern; the text returned is the
  // normalized text.
  u_strToUTF8(nullptr, 0, &len, normalized.data(), static_cast<int32_t>(normalized.size()), &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return {"", errors::New("password conversion failed")};
  std::string out(static_cast<size_t>(len), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len, nullptr, normalized.data(), static_cast<int32_t>(normalized.size()), &st);
  if (U_FAILURE(st)) return {"", errors::New("password conversion failed")};
  return {std::move(out), {}};
}

}  // namespace pg
