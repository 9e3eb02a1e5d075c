/*
 * Tests TBigNum in two layers: table-driven cases with hand-checked values written in hex, and
 * differential runs that feed the same random operands to TBigNum and to OpenSSL's BIGNUM and
 * compare the results. Hex and ToHex convert values to and from text through CopyHex, Neg, Size
 * and GetDigit, so every expectation is checked in one printed form. The differential fixture
 * reads each operand on both sides and checks that the two readings agree. It then runs one
 * operation per side and checks both the value and the class's storage rules. The random generator
 * has a fixed seed, so every run draws the same operands.
 */
#include "format/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "common/strings.h"

namespace jorv {
namespace {

// "-1f" style text: an optional minus, then hexadecimal digits.
TBigNum Hex(std::string_view text) {
  TBigNum number;
  const bool negative = !text.empty() && text.front() == '-';
  // CopyHex skips '-' like any non-hex character, so the sign is split off here and applied
  // afterwards with Neg, which leaves zero non-negative.
  number.CopyHex(negative ? text.substr(1) : text);
  if (negative) number.Neg();
  return number;
}

// The value as "-1f" style text, read digit by digit; "0" for zero.
std::string ToHex(const TBigNum& number) {
  if (number.IsZero()) return "0";
  std::string text = number.Negative() ? "-" : "";
  char digit[9];
  // The top digit is printed unpadded and each lower digit as exactly 8 hex characters, so the
  // text has no leading zeros: digits {0, 1} print as 100000000.
  std::snprintf(digit, sizeof digit, "%x", number.GetDigit(number.Size() - 1));
  text += digit;
  for (std::int32_t i = number.Size() - 2; i >= 0; --i) {
    std::snprintf(digit, sizeof digit, "%08x", number.GetDigit(i));
    text += digit;
  }
  return text;
}

TEST(TBigNum, FreshNumberIsZeroWithEightDigitsOfStorage) {
  const TBigNum number;
  EXPECT_TRUE(number.IsZero());
  EXPECT_FALSE(number.Negative());
  // The default constructor allocates the same 8 digits that Resize(0) would choose.
  EXPECT_EQ(number.Capacity(), 8);
  EXPECT_EQ(number.GetDigit(0), 0u);
}

TEST(TBigNum, CapacityIsTheSmallestMultipleOfEightAboveSize) {
  struct Case {
    int hexDigits;  // a 1 followed by hexDigits - 1 zeros
    std::int32_t size;
    std::int32_t capacity;
  };
  // Each hex digit is 4 bits, so 56 hex digits are 224 bits: exactly 7 digits, capacity 8. 57 hex
  // digits need an 8th digit and capacity 16. The rows sit on both sides of each multiple of 8.
  const Case cases[] = {{1, 1, 8},     {56, 7, 8},    {57, 8, 16},  {64, 8, 16},
                        {120, 15, 16}, {121, 16, 24}, {192, 24, 32}};
  for (const Case& c : cases) {
    const TBigNum number = Hex("1" + std::string(c.hexDigits - 1, '0'));
    EXPECT_EQ(number.Size(), c.size) << c.hexDigits;
    EXPECT_EQ(number.Capacity(), c.capacity) << c.hexDigits;
  }
  // 201 hex digits make 26 digits, capacity 32. Shifting right by 760 bits (190 hex digits) leaves
  // 11 hex digits: 2 digits, capacity 8.
  TBigNum shrinking = Hex("1" + std::string(200, '0'));
  shrinking.Shr_(190 * 4);
  EXPECT_EQ(ToHex(shrinking), "1" + std::string(10, '0'));
  EXPECT_EQ(shrinking.Capacity(), 8) << "storage shrinks as well as grows";
}

TEST(TBigNum, CopyString) {
  struct Case {
    const char* text;
    const char* hex;
    std::int32_t size;
  };
  const Case cases[] = {
      {"100000", "186a0", 1},
      {"", "0", 0},
      {"4294967295", "ffffffff", 1},
      {"4294967296", "100000000", 2},
      {"0000", "0", 0},
      {"340282366920938463463374607431768211457", "100000000000000000000000000000001", 5},
      // Unchecked: ':' counts as 10 and 'A' as 17 at their positions.
      {"1:", "14", 1},
      {"A", "11", 1},
  };
  for (const Case& c : cases) {
    // Each row starts from a negative multi-digit value, so the results also show that CopyString
    // drops the old sign and the old high digits.
    TBigNum number = Hex("-123456789abcdef0123");
    number.CopyString(c.text);
    EXPECT_EQ(ToHex(number), c.hex) << '"' << c.text << '"';
    EXPECT_EQ(number.Size(), c.size) << '"' << c.text << '"';
  }
  TBigNum hundredThousand;
  hundredThousand.CopyString("100000");
  // 100000 is 0x186a0, which has 17 bits; 2^32 is digit 0 = 0 and digit 1 = 1, with 33 bits.
  EXPECT_EQ(hundredThousand.GetBitCount(), 17);
  TBigNum twoToThe32;
  twoToThe32.CopyString("4294967296");
  EXPECT_EQ(twoToThe32.GetDigit(0), 0u);
  EXPECT_EQ(twoToThe32.GetDigit(1), 1u);
  EXPECT_EQ(twoToThe32.GetBitCount(), 33);
}

TEST(TBigNum, CopyHex) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // '0x00FF' reads as 00ff because the 0 before x is a hex digit and x is skipped. Separators such
  // as space, '-' and ':' vanish, so '12 34-56:78' is 0x12345678.
  const Case cases[] = {
      {"ff", "ff"},
      {"0x00FF", "ff"},
      {"aBcD", "abcd"},
      {"12 34-56:78", "12345678"},
      {"123456789", "123456789"},
      {"", "0"},
      {"xyz", "0"},
      {"00000000000000000000000001", "1"},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Case& c : cases) {
    TBigNum number = Hex(std::string(100, 'f'));  // a longer value leaves nothing behind
    number.CopyHex(c.text);
    EXPECT_EQ(ToHex(number), c.hex) << '"' << c.text << '"';
  }
  TBigNum digest;
  digest.CopyHex("ffffffffffffffffffffffffffffffffffffffff");
  // 40 hex digits (160 bits) fill exactly 5 digits.
  EXPECT_EQ(digest.Size(), 5);
}

TEST(TBigNum, CopyHexAndCopyDigitKeepTheSignUnlessTheValueIsZero) {
  TBigNum number = Hex("-5");
  // CopyHex and CopyDigit write only the magnitude, so -5 becomes -7 and then -9. Reading 0
  // normalises the sign away, and the later 3 stays positive.
  number.CopyHex("7");
  EXPECT_EQ(ToHex(number), "-7");
  number.CopyDigit(9);
  EXPECT_EQ(ToHex(number), "-9");
  number.CopyHex("0");
  EXPECT_FALSE(number.Negative());
  number.CopyDigit(3);
  EXPECT_EQ(ToHex(number), "3");
}

TEST(TBigNum, Add) {
  struct Case {
    const char* left;
    const char* right;
    const char* sum;
  };
  // The rows carry across one and several digit boundaries, cancel to zero from either sign, and
  // cross zero: -0x100000000 + 1 borrows down to -0xffffffff.
  const Case cases[] = {
      {"ffffffffffffffff", "1", "10000000000000000"},
      {"ffffffffffffffff", "ffffffffffffffff", "1fffffffffffffffe"},
      {"ffffffffffffffffffffffff", "1", "1000000000000000000000000"},
      {"5", "-5", "0"},
      {"-5", "5", "0"},
      {"-123456789abcdef01", "123456789abcdef01", "0"},
      {"-5", "3", "-2"},
      {"5", "-7", "-2"},
      {"-5", "-3", "-8"},
      {"-100000000", "1", "-ffffffff"},
      {"1", "-100000000", "-ffffffff"},
      {"100000000", "-ffffffff", "1"},
      {"0", "-7", "-7"},
      {"-7", "0", "-7"},
  };
  for (const Case& c : cases) {
    TBigNum number = Hex(c.left);
    number.Add(Hex(c.right));
    EXPECT_EQ(ToHex(number), c.sum) << c.left << " + " << c.right;
  }
  TBigNum wide = Hex("ffffffffffffffff");
  // 0xffffffffffffffff + 1 is 2^64, which needs a third digit.
  wide.Add(1);
  EXPECT_EQ(wide.Size(), 3);
}

TEST(TBigNum, AValueMinusItselfIsAPlainZero) {
  TBigNum number = Hex("-fedcba9876543210fedcba98");
  TBigNum negated(number);
  negated.Neg();
  // Adding the negation must give size 0 with the sign cleared, so the result compares equal to a
  // default zero.
  number.Add(negated);
  EXPECT_TRUE(number.IsZero());
  EXPECT_FALSE(number.Negative());
  EXPECT_EQ(number.Compare(TBigNum()), 0);
}

TEST(TBigNum, AddShiftedWhereTheHighPartsCancel) {
  TBigNum number = Hex("-50000000000000007");
  // With B = 2^32 this is −(5·B² + 7) + 5·B²: the top digits cancel, and -7 remains with the
  // negative sign.
  number.AddShifted(Hex("5"), 2);
  EXPECT_EQ(ToHex(number), "-7");
}

TEST(TBigNum, Compare) {
  struct Case {
    const char* left;
    const char* right;
    std::int32_t compare;
    std::int32_t absCompare;
  };
  // compare is the signed result and absCompare the magnitude result. -1 and 1 differ only in
  // sign, so absCompare is 0; -2 is smaller than -1 signed but larger in magnitude.
  const Case cases[] = {
      {"0", "0", 0, 0},
      {"1", "0", 1, 1},
      {"-1", "0", -1, 1},
      {"-1", "1", -1, 0},
      {"-2", "-1", -1, 1},
      {"100000000", "ffffffff", 1, 1},
      {"-100000000", "-ffffffff", -1, 1},
      {"ffffffff00000000", "ffffffff00000001", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.left).Compare(Hex(c.right)), c.compare) << c.left << " vs " << c.right;
    EXPECT_EQ(Hex(c.left).AbsCompare(Hex(c.right)), c.absCompare) << c.left << " vs " << c.right;
  }
  // 0x5_00000000_00000007 has 3 digits, and 5 shifted by 2 digits also reaches digit 2, so only
  // digit 2 is compared, 5 against 5.
  EXPECT_EQ(Hex("50000000000000007").AbsCompareShifted(Hex("5"), 2), 0)
      << "the low digits are not looked at";
}

TEST(TBigNum, Mul) {
  struct Case {
    const char* left;
    const char* right;
    const char* product;
  };
  // (2^64 − 1)² = 2^128 − 2^65 + 1, which prints as fffffffffffffffe followed by 15 zeros and a 1.
  const Case cases[] = {
      {"-5", "0", "0"},
      {"0", "-5", "0"},
      {"-5", "3", "-f"},
      {"-5", "-3", "f"},
      {"ffffffffffffffff", "ffffffffffffffff", "fffffffffffffffe0000000000000001"},
      {"100000000", "100000000", "10000000000000000"},
  };
  for (const Case& c : cases) {
    TBigNum number = Hex(c.left);
    number.Mul(Hex(c.right));
    EXPECT_EQ(ToHex(number), c.product) << c.left << " * " << c.right;
  }
  TBigNum byZero = Hex("-123456789");
  // Multiplying a negative value by the digit 0 must give a plain zero, not a negative one.
  byZero.Mul(0u);
  EXPECT_TRUE(byZero.IsZero());
  EXPECT_FALSE(byZero.Negative());
  TBigNum byDigit = Hex("-ffffffffffffffff");
  byDigit.Mul(0xffffffffu);
  EXPECT_EQ(ToHex(byDigit), "-fffffffeffffffff00000001");
}

TEST(TBigNum, MulByItselfSquares) {
  TBigNum number = Hex("-ffffffffffffffff");
  // The argument is the number itself, so −x · −x must square to a positive value.
  number.Mul(number);
  EXPECT_EQ(ToHex(number), "fffffffffffffffe0000000000000001");
}

struct DivisionCase {
  const char* dividend;
  const char* divisor;
  const char* quotient;
  const char* remainder;
};

// Quotients truncate toward zero and remainders follow the dividend's sign, as the four sign
// combinations of 7 / 2 show. Later rows cover a dividend smaller than the divisor and an exact
// division by a negative divisor.
const DivisionCase kDivisionCases[] = {
    {"7", "2", "3", "1"},
    {"-7", "2", "-3", "-1"},
    {"7", "-2", "-3", "1"},
    {"-7", "-2", "3", "-1"},
    {"0", "-2", "0", "0"},
    {"1000000000000000000000005", "10000000000000001", "ffffffff", "ffffffff00000006"},
    {"-1000000000000000000000005", "10000000000000001", "-ffffffff", "-ffffffff00000006"},
    {"1000000000000000000000005", "-10000000000000001", "-ffffffff", "ffffffff00000006"},
    {"-1000000000000000000000005", "-10000000000000001", "ffffffff", "-ffffffff00000006"},
    {"5", "10000000000000000", "0", "5"},
    {"-5", "10000000000000000", "0", "-5"},
    {"10000000000000001", "-10000000000000001", "-1", "0"},
    {"-10000000000000001", "-10000000000000001", "1", "0"},
    // Top digit all ones with non-zero lower digits: the estimate divisor wraps to 0.
    {"123456789abcdef0fedcba9876543210123456789abcdef0fedcba9876543210", "ffffffff00000001",
     "12345678acf135699999998962fc962fdb97531f13579be0", "369d035962fc9630"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffff0000000000000001",
     "10000000100000000ffffffffff", "fffffefeffffff0000000000"},
};

TEST(TBigNum, DivModByNumber) {
  for (const DivisionCase& c : kDivisionCases) {
    TBigNum quotient = Hex(c.dividend);
    // The remainder starts non-zero and negative, so a result that fails to overwrite it, or keeps
    // its old sign, shows up.
    TBigNum remainder = Hex("-abc");
    quotient.DivMod(Hex(c.divisor), &remainder);
    EXPECT_EQ(ToHex(quotient), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(ToHex(remainder), c.remainder) << c.dividend << " % " << c.divisor;

    TBigNum withoutRemainder = Hex(c.dividend);
    withoutRemainder.DivMod(Hex(c.divisor), nullptr);
    EXPECT_EQ(ToHex(withoutRemainder), c.quotient) << c.dividend << " / " << c.divisor;

    // Mod_ must give the same remainder as DivMod on every row.
    TBigNum modulo = Hex(c.dividend);
    modulo.Mod_(Hex(c.divisor));
    EXPECT_EQ(ToHex(modulo), c.remainder) << c.dividend << " mod " << c.divisor;
  }
}

TEST(TBigNum, DivModByDigit) {
  struct Case {
    const char* dividend;
    std::uint32_t divisor;
    const char* quotient;
    const char* remainder;
  };
  // The digit divisor is unsigned. (2^96 − 1) / (2^32 − 1) divides exactly to 0x10000000100000001,
  // and 2^96 / 3 leaves remainder 1 because 4^48 is 1 mod 3.
  const Case cases[] = {
      {"7", 2, "3", "1"},
      {"-7", 2, "-3", "-1"},
      {"0", 7, "0", "0"},
      {"1", 7, "0", "1"},
      {"-1", 7, "0", "-1"},
      {"ffffffffffffffffffffffff", 0xffffffff, "10000000100000001", "0"},
      {"1000000000000000000000000", 3, "555555555555555555555555", "1"},
  };
  for (const Case& c : cases) {
    TBigNum quotient = Hex(c.dividend);
    TBigNum remainder;
    quotient.DivMod(c.divisor, &remainder);
    EXPECT_EQ(ToHex(quotient), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(ToHex(remainder), c.remainder) << c.dividend << " % " << c.divisor;
  }
}

TEST(TBigNum, DivisionLeavesTheDivisorAsItWas) {
  // 33 bits: the working copy is shifted by 31 bits.
  const TBigNum divisor = Hex("123456789");
  TBigNum quotient = Hex("fedcba9876543210fedcba9876543210");
  TBigNum remainder;
  quotient.DivMod(divisor, &remainder);
  EXPECT_EQ(ToHex(divisor), "123456789");
  TBigNum modulo = Hex("fedcba9876543210fedcba9876543210");
  modulo.Mod_(divisor);
  EXPECT_EQ(ToHex(divisor), "123456789");
  EXPECT_EQ(ToHex(modulo), ToHex(remainder));
}

TEST(TBigNum, DivisionByZero) {
  TBigNum number = Hex("-123456789abcdef");
  TBigNum remainder = Hex("42");
  // Both division forms return at once on a zero divisor, so quotient and remainder stay as they
  // were.
  number.DivMod(TBigNum(), &remainder);
  EXPECT_EQ(ToHex(number), "-123456789abcdef") << "left unchanged";
  EXPECT_EQ(ToHex(remainder), "42") << "left unchanged";
  number.DivMod(0u, &remainder);
  EXPECT_EQ(ToHex(number), "-123456789abcdef") << "a zero digit divides nothing either";
  EXPECT_EQ(ToHex(remainder), "42");
  // Mod_ by zero gives 0 because the remainder it swaps in is never written.
  number.Mod_(TBigNum());
  EXPECT_TRUE(number.IsZero());
  EXPECT_FALSE(number.Negative());
}

TEST(TBigNum, PowMod) {
  struct Case {
    const char* base;
    const char* exponent;
    const char* modulus;
    const char* result;
  };
  // For 2^(0x100000020) mod (2^128 − 1), 2^128 is 1 modulo that modulus, so only the exponent mod
  // 128 counts. 0x100000020 mod 128 is 32, giving 2^32.
  const Case cases[] = {
      {"4", "d", "1f1", "1bd"},  // 4^13 mod 497 = 445
      {"1234", "0", "1f1", "1"},
      {"1234", "0", "1", "1"},  // an exponent of 0 is not reduced
      {"1234", "1", "ffffffffffffffffffff", "1234"},
      {"3e8", "1", "7", "6"},  // the base enters unreduced: 1000 mod 7
      {"1234", "5", "0", "0"},
      {"2", "100000020", "ffffffffffffffffffffffffffffffff", "100000000"},
      {"-2", "3", "64", "-8"},
      {"-2", "2", "64", "4"},
  };
  for (const Case& c : cases) {
    TBigNum number = Hex(c.base);
    number.PowMod(Hex(c.exponent), Hex(c.modulus));
    EXPECT_EQ(ToHex(number), c.result) << c.base << " ^ " << c.exponent << " mod " << c.modulus;
  }
}

TEST(TBigNum, Shifts) {
  struct Case {
    const char* value;
    std::int32_t left;  // Shl_ count
    const char* result;
  };
  // Each row is checked as Shl_(n) and as Shr_(−n), so both directions and both signs of the count
  // meet the same expectation; -33 on a 33-bit value clears it.
  const Case cases[] = {
      {"123456789", 0, "123456789"},
      {"123456789", 4, "1234567890"},
      {"123456789", 32, "12345678900000000"},
      {"-123456789", 36, "-123456789000000000"},
      {"123456789", -4, "12345678"},
      {"123456789", -33, "0"},
      {"-123456789", -33, "0"},
      {"123456789", -1000, "0"},
      {"0", 100, "0"},
      {"ffffffffffffffff", -32, "ffffffff"},
      {"ffffffffffffffff", 31, "7fffffffffffffff80000000"},
  };
  for (const Case& c : cases) {
    TBigNum shiftedLeft = Hex(c.value);
    shiftedLeft.Shl_(c.left);
    EXPECT_EQ(ToHex(shiftedLeft), c.result) << c.value << " << " << c.left;
    TBigNum shiftedRight = Hex(c.value);
    shiftedRight.Shr_(-c.left);
    EXPECT_EQ(ToHex(shiftedRight), c.result) << c.value << " >> " << -c.left;
  }
}

TEST(TBigNum, GetBitCount) {
  struct Case {
    const char* value;
    std::int32_t bits;
  };
  const Case cases[] = {{"0", 0},         {"1", 1},          {"-1", 1},
                        {"ffffffff", 32}, {"100000000", 33}, {"80000000000000000", 68}};
  for (const Case& c : cases) EXPECT_EQ(Hex(c.value).GetBitCount(), c.bits) << c.value;
}

// Differential checks against OpenSSL's BIGNUM on random operands from a fixed seed.
// Operands are rich in zero and all-ones digits, the spots where carries, borrows and
// quotient estimates go wrong. A disagreement names the operation and its operands.

using TBn = TOpenSslPtr<BIGNUM, BN_free>;
using TBnContext = TOpenSslPtr<BN_CTX, BN_CTX_free>;

// TOpenSslPtr takes a deleter function, and OPENSSL_free is a macro, so it is wrapped here.
void FreeText(char* text) { OPENSSL_free(text); }

TBn NewBn() { return TBn(BN_new()); }

TBn BnFromHex(const std::string& text) {
  BIGNUM* number = nullptr;
  // BN_hex2bn reads an optional leading '-' and allocates the number when given a null pointer.
  BN_hex2bn(&number, text.c_str());
  return TBn(number);
}

// Same form as ToHex.
std::string BnHex(const BIGNUM* number) {
  if (BN_is_zero(number)) return "0";
  // BN_bn2hex prints whole bytes in upper case, so leading zeros are stripped and the digits
  // lowered to match ToHex.
  const std::string text = TOpenSslPtr<char, FreeText>(BN_bn2hex(number)).get();
  const bool negative = text.front() == '-';
  std::string digits = text.substr(negative ? 1 : 0);
  digits.erase(0, digits.find_first_not_of('0'));
  return (negative ? "-" : "") + AsciiLowerCase(digits);
}

TBn BnAbs(const BIGNUM* number) {
  TBn copy(BN_dup(number));
  BN_set_negative(copy.get(), 0);
  return copy;
}

// What breaks the number's own rules, or "" when it keeps them.
std::string Malformed(const TBigNum& number) {
  // Checks the rules TBigNum keeps: capacity is the next multiple of 8 above size, zero is never
  // negative, and the top digit is non-zero.
  if (number.Capacity() != ((number.Size() + 8) & ~7)) return " (capacity does not fit the size)";
  if (number.IsZero() && number.Negative()) return " (negative zero)";
  if (!number.IsZero() && number.GetDigit(number.Size() - 1) == 0) return " (not normalised)";
  return "";
}

class TRandomOperands {
 public:
  std::uint32_t Digit() {
    // Half of the draws are one of four edge values (0, all ones, 1, the top bit alone), each an
    // eighth of the time; the other half are fully random.
    switch (Below(8)) {
      case 0:
        return 0;
      case 1:
        return 0xffffffffu;
      case 2:
        return 1;
      case 3:
        return 0x80000000u;
      default:
        return static_cast<std::uint32_t>(random_());
    }
  }
  int Below(int bound) { return static_cast<int>(random_() % static_cast<std::uint64_t>(bound)); }
  bool Coin() { return Below(2) == 0; }

  // digits digits (the top one may come out 0), either sign when mayBeNegative.
  std::string Number(int digits, bool mayBeNegative = true) {
    std::string text = mayBeNegative && Coin() ? "-" : "";
    char digit[9];
    for (int i = 0; i < digits; ++i) {
      std::snprintf(digit, sizeof digit, "%08x", Digit());
      text += digit;
    }
    // Zero digits give "0" or "-0", and both readers take either as zero.
    return digits == 0 ? text + "0" : text;
  }
  // A non-zero number of exactly digits digits; topAllOnes gives a top digit of
  // 0xffffffff above non-zero lower digits.
  std::string Divisor(int digits, bool topAllOnes) {
    for (;;) {
      std::string text = Number(digits);
      const std::size_t top = text.front() == '-' ? 1 : 0;
      // The first 8 hex characters after any sign are the top digit. With topAllOnes they are
      // forced to ffffffff. A draw is retried when the top digit is zero, or, with topAllOnes,
      // when every lower digit is zero too.
      if (topAllOnes) text.replace(top, 8, "ffffffff");
      if (text.substr(top, 8) == "00000000") continue;
      if (topAllOnes && text.find_first_not_of('0', top + 8) == std::string::npos) continue;
      return text;
    }
  }

 private:
  // The fixed seed makes every run draw the same operands, so a reported failure reproduces.
  std::mt19937_64 random_{0x6a6f7276};
};

// failures_ is shared by every check in one test, so the report limit applies to the whole test.
class Differential : public testing::Test {
 protected:
  // Whether got matches expected; a mismatch is reported with the operands.
  bool Agrees(const char* operation, const std::vector<std::string>& operands, const TBigNum& got,
              const BIGNUM* expected) {
    const std::string gotText = ToHex(got);
    const std::string expectedText = BnHex(expected);
    const std::string malformed = Malformed(got);
    // A result must match OpenSSL's text and also keep the storage rules.
    if (gotText == expectedText && malformed.empty()) return true;
    std::string list;
    for (const std::string& operand : operands) list += (list.empty() ? "" : ", ") + operand;
    ADD_FAILURE() << operation << "(" << list << "): got " << gotText << malformed << ", OpenSSL "
                  << expectedText;
    // Returns false once kMaxReported mismatches have been reported, which stops the calling loop
    // instead of flooding the log.
    return ++failures_ < kMaxReported;
  }

  // Both sides of an operand; a harness that cannot even read them agrees on nothing.
  std::pair<TBigNum, TBn> Operand(const std::string& text) {
    TBigNum number = Hex(text);
    TBn bn = BnFromHex(text);
    EXPECT_EQ(ToHex(number), BnHex(bn.get())) << "reading " << text;
    return {std::move(number), std::move(bn)};
  }

  static constexpr int kMaxReported = 10;
  TRandomOperands random_;
  // One BN_CTX for the whole fixture, reused by each OpenSSL call that needs one.
  TBnContext context_{BN_CTX_new()};
  int failures_ = 0;
};

TEST_F(Differential, Add) {
  for (int round = 0; round < 3000; ++round) {
    // Operands have 0 to 12 digits each, either sign.
    const std::string leftText = random_.Number(random_.Below(13));
    std::string rightText = random_.Number(random_.Below(13));
    // Every tenth round adds a value to its own negation, where the result must be a plain zero.
    if (round % 10 == 0) rightText = leftText.front() == '-' ? leftText.substr(1) : "-" + leftText;
    auto [left, leftBn] = Operand(leftText);
    auto [right, rightBn] = Operand(rightText);
    const TBn expected = NewBn();
    BN_add(expected.get(), leftBn.get(), rightBn.get());
    left.Add(right);
    if (!Agrees("Add", {leftText, rightText}, left, expected.get())) return;
  }
}

TEST_F(Differential, Mul) {
  for (int round = 0; round < 3000; ++round) {
    const std::string leftText = random_.Number(random_.Below(13));
    const std::string rightText = random_.Number(random_.Below(13));
    auto [left, leftBn] = Operand(leftText);
    auto [right, rightBn] = Operand(rightText);
    const TBn expected = NewBn();

    // Each check works on a copy, so left stays the original operand for the next check; expected
    // is reused across the three checks.
    TBigNum product(left);
    product.Mul(right);
    BN_mul(expected.get(), leftBn.get(), rightBn.get(), context_.get());
    if (!Agrees("Mul", {leftText, rightText}, product, expected.get())) return;

    TBigNum square(left);
    // Squaring through Mul with the number itself checks the aliasing case against BN_sqr.
    square.Mul(square);
    BN_sqr(expected.get(), leftBn.get(), context_.get());
    if (!Agrees("Mul itself", {leftText}, square, expected.get())) return;

    const std::uint32_t digit = random_.Digit();
    TBigNum byDigit(left);
    byDigit.Mul(digit);
    BN_copy(expected.get(), leftBn.get());
    BN_mul_word(expected.get(), digit);
    if (!Agrees("Mul digit", {leftText, std::to_string(digit)}, byDigit, expected.get())) return;
  }
}

TEST_F(Differential, DivMod) {
  for (int round = 0; round < 3000; ++round) {
    const int kind = round % 3;  // one digit, several digits, top digit all ones
    // Rounds where round mod 3 is 0 use a one-digit divisor; the others use 2 to 8 digits, and
    // kind 2 forces an all-ones top digit.
    const int divisorDigits = kind == 0 ? 1 : 2 + random_.Below(7);
    const std::string divisorText = random_.Divisor(divisorDigits, kind == 2);
    // The dividend has up to divisorDigits + 8 digits, so it may also be shorter than the divisor.
    std::string dividendText = random_.Number(random_.Below(divisorDigits + 9));
    if (round % 2 == 1) {
      // Near a multiple of the divisor, where the correction loop meets equality.
      const TBn multiple = BnFromHex(dividendText);
      BN_mul(multiple.get(), multiple.get(), BnFromHex(divisorText).get(), context_.get());
      // Adding 0, 1 or 2 to an exact multiple makes remainders of zero and just above zero come up
      // often.
      BN_add_word(multiple.get(), static_cast<BN_ULONG>(random_.Below(3)));
      dividendText = BnHex(multiple.get());
    }
    auto [dividend, dividendBn] = Operand(dividendText);
    const auto [divisor, divisorBn] = Operand(divisorText);
    const TBn quotientBn = NewBn();
    const TBn remainderBn = NewBn();
    // BN_div truncates the same way TBigNum does, so its quotient and remainder serve unchanged as
    // the expected values.
    BN_div(quotientBn.get(), remainderBn.get(), dividendBn.get(), divisorBn.get(), context_.get());
    const std::vector<std::string> operands = {dividendText, divisorText};

    TBigNum quotient(dividend);
    TBigNum remainder;
    quotient.DivMod(divisor, &remainder);
    // The divisor is also compared afterwards, to catch an operation that altered its argument.
    if (!Agrees("DivMod quotient", operands, quotient, quotientBn.get()) ||
        !Agrees("DivMod remainder", operands, remainder, remainderBn.get()) ||
        !Agrees("DivMod divisor afterwards", operands, divisor, divisorBn.get())) {
      return;
    }
    TBigNum modulo(dividend);
    modulo.Mod_(divisor);
    if (!Agrees("Mod_", operands, modulo, remainderBn.get())) return;

    // The digit overload treats its divisor as unsigned, so OpenSSL's result is the expectation
    // only for a non-negative one-digit divisor.
    if (kind == 0 && !divisor.Negative()) {
      TBigNum byDigit(dividend);
      TBigNum digitRemainder;
      byDigit.DivMod(divisor.GetDigit(0), &digitRemainder);
      if (!Agrees("DivMod digit quotient", operands, byDigit, quotientBn.get()) ||
          !Agrees("DivMod digit remainder", operands, digitRemainder, remainderBn.get())) {
        return;
      }
    }
  }
}

TEST_F(Differential, Shifts) {
  for (int round = 0; round < 3000; ++round) {
    const std::string valueText = random_.Number(random_.Below(11));
    // Counts run from -200 to 200. A negative count shifts right, which BN_rshift does on the
    // magnitude while keeping the sign, truncating toward zero.
    const int bits = random_.Below(401) - 200;
    auto [value, valueBn] = Operand(valueText);
    const TBn expected = NewBn();
    if (bits >= 0) {
      BN_lshift(expected.get(), valueBn.get(), bits);
    } else {
      BN_rshift(expected.get(), valueBn.get(), -bits);
    }
    const std::vector<std::string> operands = {valueText, std::to_string(bits)};
    TBigNum shiftedLeft(value);
    shiftedLeft.Shl_(bits);
    TBigNum shiftedRight(value);
    shiftedRight.Shr_(-bits);
    if (!Agrees("Shl_", operands, shiftedLeft, expected.get()) ||
        !Agrees("Shr_ (negated count)", operands, shiftedRight, expected.get())) {
      return;
    }
  }
}

TEST_F(Differential, PowMod) {
  for (int round = 0; round < 600; ++round) {
    // Every 50th round has the size of a signature check: 4096 bits, exponent 65537.
    const bool signatureSized = round % 50 == 0;
    // Other rounds use 1 to 8 digit moduli, 0 to 3 digit exponents (so zero exponents come up) and
    // 0 to 10 digit bases; the large rounds take bases of up to 128 digits.
    const std::string modulusText =
        signatureSized ? random_.Divisor(128, false) : random_.Divisor(1 + random_.Below(8), false);
    const std::string exponentText = signatureSized ? "10001" : random_.Number(random_.Below(4));
    const std::string baseText = random_.Number(random_.Below(signatureSized ? 129 : 11));
    auto [base, baseBn] = Operand(baseText);
    const auto [exponent, exponentBn] = Operand(exponentText);
    const auto [modulus, modulusBn] = Operand(modulusText);

    // The magnitude is |base|^|exponent| mod |modulus| (1 for a zero exponent); the
    // remainders keep the sign of what they reduce, so an odd exponent keeps a
    // negative base's sign.
    const TBn expected = NewBn();
    if (BN_is_zero(exponentBn.get())) {
      BN_one(expected.get());
    } else {
      // BnAbs strips all three signs so OpenSSL computes the magnitude; the sign is then set from
      // the base's sign and the exponent's parity.
      BN_mod_exp(expected.get(), BnAbs(baseBn.get()).get(), BnAbs(exponentBn.get()).get(),
                 BnAbs(modulusBn.get()).get(), context_.get());
      BN_set_negative(expected.get(), BN_is_negative(baseBn.get()) && BN_is_odd(exponentBn.get()));
    }
    base.PowMod(exponent, modulus);
    if (!Agrees("PowMod", {baseText, exponentText, modulusText}, base, expected.get())) return;
  }
}

}  // namespace
}  // namespace jorv
