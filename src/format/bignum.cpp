/*
 * Implements TBigNum's digit storage, text readers and comparisons directly on its array of 32-bit
 * digits, and hands sums, products, quotients, powers and shifts to OpenSSL. Each such operation
 * copies the magnitude into a fresh BIGNUM with MagnitudeTo, sets the signs, runs the OpenSSL call
 * and reads the whole result back with CopyFrom, which normalises. Resize keeps the array at the
 * multiple-of-8 capacity the header describes, and Normalize keeps zero non-negative, so a path
 * that ends in CopyFrom or Normalize leaves a well-formed value. OpenSSL allocation failures
 * surface as std::bad_alloc.
 */
#include "format/bignum.h"

#include <openssl/bn.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "common/openssl_ptr.h"
#include "common/strings.h"

namespace jorv {

namespace {

// Matches what Resize(0) picks, so a fresh zero already has the storage a value resized to zero
// would get.
constexpr std::int32_t kInitialCapacity = 8;

using TBn = TOpenSslPtr<BIGNUM, BN_free>;
using TBnContext = TOpenSslPtr<BN_CTX, BN_CTX_free>;

// OpenSSL's number calls fail only when memory runs out.
void Check(int succeeded) {
  if (!succeeded) throw std::bad_alloc();
}

// Allocation failure becomes std::bad_alloc, so callers never hold a null BIGNUM.
TBn NewBn() {
  TBn number(BN_new());
  if (!number) throw std::bad_alloc();
  return number;
}

// Mul, DivMod and PowMod each make their own scratch context as a temporary, which is freed at the
// end of the full expression that uses it.
TBnContext NewContext() {
  TBnContext context(BN_CTX_new());
  if (!context) throw std::bad_alloc();
  return context;
}

// number <<= bits for any count up to 2^31 (OpenSSL takes an int).
void ShiftBnLeft(BIGNUM* number, std::uint32_t bits) {
  while (bits > 0) {
    // For example, 2^32 - 1 bits goes as INT_MAX, then INT_MAX, then 1.
    const std::uint32_t step = std::min<std::uint32_t>(bits, INT_MAX);
    Check(BN_lshift(number, number, static_cast<int>(step)));
    bits -= step;
  }
}

}  // namespace

TBigNum::TBigNum()
    : digits_(std::make_unique<std::uint32_t[]>(kInitialCapacity)), capacity_(kInitialCapacity) {}

TBigNum::TBigNum(const TBigNum& other) : TBigNum() { Copy(other); }

// Starts from a fresh zero and swaps, so other ends up holding that zero and its 8-digit array
// rather than a null array.
TBigNum::TBigNum(TBigNum&& other) : TBigNum() { Swap(other); }

TBigNum TBigNum::CreateDigit(std::uint32_t value) {
  TBigNum number;
  number.CopyDigit(value);
  return number;
}

// Reads outside the value count as 0, which lets comparisons read past the shorter operand without
// bounds checks.
std::uint32_t TBigNum::GetDigit(std::int32_t index) const {
  return index >= 0 && index < size_ ? digits_[index] : 0;
}

std::int32_t TBigNum::GetBitCount() const {
  if (size_ == 0) return 0;
  // Every digit below the top counts 32 bits and the top digit counts up to its highest set bit:
  // digits {0, 1} give 64 - 31 = 33.
  return size_ * 32 - std::countl_zero(digits_[size_ - 1]);
}

void TBigNum::Resize(std::int32_t n) {
  n = std::max(n, 0);
  // Smallest multiple of 8 strictly above n, leaving room for one digit above the value: n from 0
  // to 7 gives 8, and n = 8 gives 16. The array is reallocated whenever this differs, so storage
  // shrinks as well as grows.
  const std::int32_t capacity = (n + 8) & ~7;
  if (capacity != capacity_) {
    auto digits = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    std::copy_n(digits_.get(), std::min(capacity_, capacity), digits.get());
    digits_ = std::move(digits);
    capacity_ = capacity;
  }
  // Zeroes everything above the old size, covering both the uninitialised tail of a new array and
  // any stale digits a growing value would pick up. After a shrink, size_ may be at or past the
  // new capacity, and then nothing needs filling.
  if (size_ < capacity_) std::fill(digits_.get() + size_, digits_.get() + capacity_, 0u);
  size_ = n;
}

void TBigNum::Normalize() {
  // Scans down from the top digit; an all-zero value ends at top = -1 and resizes to 0.
  std::int32_t top = size_ - 1;
  while (top >= 0 && digits_[top] == 0) --top;
  Resize(top + 1);
  // Clearing the sign here is what keeps negative zero from leaving any operation that normalises.
  if (size_ == 0) negative_ = false;
}

void TBigNum::Clear() {
  Resize(0);
  negative_ = false;
}

void TBigNum::Swap(TBigNum& other) {
  std::swap(negative_, other.negative_);
  std::swap(digits_, other.digits_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
}

void TBigNum::Copy(const TBigNum& other) {
  if (&other == this) return;
  negative_ = other.negative_;
  Resize(other.size_);
  std::copy_n(other.digits_.get(), other.size_, digits_.get());
}

void TBigNum::CopyDigit(std::uint32_t value) {
  Resize(1);
  digits_[0] = value;
  // negative_ is not touched, so a non-zero value keeps the existing sign, while 0 becomes size 0
  // and Normalize clears the sign.
  Normalize();
}

void TBigNum::CopyHex(std::string_view text) {
  const auto hexDigits =
      std::count_if(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
  // One 32-bit digit per 8 hex digits, rounded up: 9 hex digits need 2. Counting first lets the
  // array be sized once.
  Resize(static_cast<std::int32_t>((hexDigits + 7) / 8));
  // Resize leaves old digits below the new size in place, so they are cleared before the nibbles
  // are OR-ed in.
  std::fill_n(digits_.get(), size_, 0u);
  std::int64_t position = 0;
  // Walks from the last character, so position counts nibbles from the least significant end:
  // position 9 lands in digit 1 at bit 4.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const int value = HexDigitValue(*it);
    if (value < 0) continue;
    digits_[position / 8] |= static_cast<std::uint32_t>(value) << (4 * (position % 8));
    ++position;
  }
  Normalize();
}

void TBigNum::CopyString(std::string_view text) {
  // Accumulates value·10 + (code − 48) per character. The subtraction is unsigned 32-bit, so ':'
  // adds 10 and a character below '0' adds a value near 2^32.
  const TBn number = NewBn();
  for (const char c : text) {
    Check(BN_mul_word(number.get(), 10));
    Check(
        BN_add_word(number.get(), static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - 48u));
  }
  // CopyFrom takes the sign of this non-negative BIGNUM, so unlike CopyHex the result is always
  // non-negative.
  CopyFrom(number.get());
}

void TBigNum::Neg() {
  if (size_ != 0) negative_ = !negative_;
}

std::int32_t TBigNum::AbsCompareShifted(const TBigNum& other, std::int32_t shift) const {
  // Widened so that size plus shift cannot overflow. For normalised values a different digit count
  // decides at once. Otherwise digits are compared from the top down to index shift, and the
  // digits below shift are never read.
  const std::int64_t otherTop = static_cast<std::int64_t>(other.size_) + shift;
  if (size_ > otherTop) return 1;
  if (size_ < otherTop) return -1;
  for (std::int32_t i = size_ - 1; i >= shift; --i) {
    const std::uint32_t mine = digits_[i];
    const std::uint32_t theirs = other.GetDigit(i - shift);
    if (mine != theirs) return mine > theirs ? 1 : -1;
  }
  return 0;
}

std::int32_t TBigNum::CompareShifted(const TBigNum& other, std::int32_t shift) const {
  // Signs decide first. Zero is never negative, so it sorts above every negative value and,
  // through the magnitude test, below every positive one.
  if (negative_ && !other.negative_) return -1;
  if (!negative_ && other.negative_) return 1;
  const std::int32_t c = AbsCompareShifted(other, shift);
  // Between two negatives the larger magnitude is the smaller value, so the result flips.
  return negative_ ? -c : c;
}

void TBigNum::AbsAddShifted(const TBigNum& other, std::int32_t shift) {
  // A zero *this takes other whole, sign included, then moves it up by shift digits.
  if (IsZero()) {
    Copy(other);
    Shl_(32 * shift);
    return;
  }
  if (other.IsZero()) return;
  const TBn sum = NewBn();
  const TBn addend = NewBn();
  // Only magnitudes are added, and the sign is then set back to this number's own.
  MagnitudeTo(sum.get());
  other.MagnitudeTo(addend.get());
  ShiftBnLeft(addend.get(), 32u * static_cast<std::uint32_t>(shift));
  Check(BN_add(sum.get(), sum.get(), addend.get()));
  BN_set_negative(sum.get(), negative_);
  CopyFrom(sum.get());
}

void TBigNum::AbsSubShifted(const TBigNum& other, std::int32_t shift) {
  // A zero *this becomes −other, shifted: Copy takes other's sign and Neg flips it.
  if (IsZero()) {
    Copy(other);
    Shl_(32 * shift);
    Neg();
    return;
  }
  if (other.IsZero()) return;
  const TBn difference = NewBn();
  const TBn subtrahend = NewBn();
  MagnitudeTo(difference.get());
  other.MagnitudeTo(subtrahend.get());
  ShiftBnLeft(subtrahend.get(), 32u * static_cast<std::uint32_t>(shift));
  // The precondition keeps the magnitude difference non-negative; the sign is then put back from
  // *this.
  Check(BN_sub(difference.get(), difference.get(), subtrahend.get()));
  BN_set_negative(difference.get(), negative_);
  CopyFrom(difference.get());
}

void TBigNum::AddShifted(const TBigNum& other, std::int32_t shift) {
  // Signed addition throughout: where the parts from digit shift upward cancel,
  // the low digits remain with this number's sign.
  const TBn sum = NewBn();
  const TBn addend = NewBn();
  MagnitudeTo(sum.get());
  BN_set_negative(sum.get(), negative_);
  other.MagnitudeTo(addend.get());
  ShiftBnLeft(addend.get(), 32u * static_cast<std::uint32_t>(shift));
  // Unlike the Abs forms, both operands carry their own sign into BN_add, so mixed signs subtract:
  // -5 + 3 gives -2.
  BN_set_negative(addend.get(), other.negative_);
  Check(BN_add(sum.get(), sum.get(), addend.get()));
  CopyFrom(sum.get());
}

// The digit goes through a one-digit temporary, so it is added with the same signed addition as
// any other value.
void TBigNum::Add(std::uint32_t value) { Add(CreateDigit(value)); }

void TBigNum::Mul(std::uint32_t value) {
  const TBn product = NewBn();
  MagnitudeTo(product.get());
  // A zero digit gives a zero BIGNUM, and CopyFrom's Normalize clears the sign, so −x · 0 comes
  // out as a plain 0.
  Check(BN_mul_word(product.get(), value));
  BN_set_negative(product.get(), negative_);
  CopyFrom(product.get());
}

void TBigNum::Mul(const TBigNum& other) {
  const TBn product = NewBn();
  const TBn factor = NewBn();
  // Both magnitudes are copied out before *this is written, which is why other may be *this:
  // squaring −x gives x².
  MagnitudeTo(product.get());
  other.MagnitudeTo(factor.get());
  Check(BN_mul(product.get(), product.get(), factor.get(), NewContext().get()));
  // The product is negative exactly when the two operand signs differ.
  BN_set_negative(product.get(), negative_ != other.negative_);
  CopyFrom(product.get());
}

void TBigNum::DivMod(std::uint32_t divisor, TBigNum* remainder) {
  if (divisor == 0) return;
  const TBn quotient = NewBn();
  MagnitudeTo(quotient.get());
  const BN_ULONG rest = BN_div_word(quotient.get(), divisor);
  if (rest == static_cast<BN_ULONG>(-1)) throw std::bad_alloc();
  const bool dividendNegative = negative_;
  if (remainder != nullptr) {
    // The sign is set before CopyDigit, which keeps it unless the remainder is 0. So -7 / 2 leaves
    // -1 here and -3 in *this, and an exact division leaves a plain 0.
    remainder->negative_ = dividendNegative;
    remainder->CopyDigit(static_cast<std::uint32_t>(rest));
  }
  BN_set_negative(quotient.get(), dividendNegative);
  CopyFrom(quotient.get());
}

void TBigNum::DivMod(const TBigNum& divisor, TBigNum* remainder) {
  if (divisor.IsZero()) return;
  // OpenSSL's division truncates toward zero and gives the remainder the dividend's sign.
  const TBn dividend = NewBn();
  const TBn by = NewBn();
  MagnitudeTo(dividend.get());
  BN_set_negative(dividend.get(), negative_);
  divisor.MagnitudeTo(by.get());
  BN_set_negative(by.get(), divisor.negative_);
  const TBn quotient = NewBn();
  const TBn rest = NewBn();
  Check(BN_div(quotient.get(), rest.get(), dividend.get(), by.get(), NewContext().get()));
  // With both signs applied, -7 / -2 gives quotient 3 and remainder -1, and 7 / -2 gives -3 and 1.
  if (remainder != nullptr) remainder->CopyFrom(rest.get());
  CopyFrom(quotient.get());
}

void TBigNum::Mod_(const TBigNum& divisor) {
  TBigNum remainder;
  DivMod(divisor, &remainder);
  // On a zero divisor DivMod returns without touching remainder, so the swap leaves *this at the
  // fresh zero.
  Swap(remainder);
}

void TBigNum::PowMod(const TBigNum& exponent, const TBigNum& modulus) {
  // Reduced after every step, each remainder with the sign of what it reduces: the
  // magnitude is |base|^|exponent| mod |modulus|, negative when a negative base is
  // raised to an odd power. An exponent of 0 gives 1 unreduced; a modulus of 0, 0.
  if (exponent.IsZero()) {
    negative_ = false;
    CopyDigit(1);
    return;
  }
  if (modulus.IsZero()) {
    Clear();
    return;
  }
  const TBn power = NewBn();
  const TBn base = NewBn();
  const TBn by = NewBn();
  const TBn mod = NewBn();
  MagnitudeTo(base.get());
  // The exponent and modulus enter as magnitudes, so their signs have no effect on the result.
  exponent.MagnitudeTo(by.get());
  modulus.MagnitudeTo(mod.get());
  Check(BN_mod_exp(power.get(), base.get(), by.get(), mod.get(), NewContext().get()));
  // The exponent is non-zero here, so digits_[0] exists and its low bit is the exponent's parity:
  // -2^3 mod 100 gives -8, and -2^2 mod 100 gives 4.
  BN_set_negative(power.get(), negative_ && (exponent.digits_[0] & 1) != 0);
  CopyFrom(power.get());
}

void TBigNum::Shl_(std::int32_t bits) {
  if (bits < 0) {
    // 0u minus the unsigned count gives its magnitude even for INT32_MIN, whose negation does not
    // fit an int32.
    ShiftRight(0u - static_cast<std::uint32_t>(bits));
  } else {
    ShiftLeft(static_cast<std::uint32_t>(bits));
  }
}

void TBigNum::Shr_(std::int32_t bits) {
  if (bits < 0) {
    ShiftLeft(0u - static_cast<std::uint32_t>(bits));
  } else {
    ShiftRight(static_cast<std::uint32_t>(bits));
  }
}

void TBigNum::ShiftLeft(std::uint32_t bits) {
  // Zero stays zero without a round trip through OpenSSL.
  if (IsZero()) return;
  const TBn shifted = NewBn();
  MagnitudeTo(shifted.get());
  ShiftBnLeft(shifted.get(), bits);
  BN_set_negative(shifted.get(), negative_);
  CopyFrom(shifted.get());
}

void TBigNum::ShiftRight(std::uint32_t bits) {
  // Shifting out every significant bit gives zero; 0x123456789 has 33 bits, so >> 33 clears it.
  // Returning early here also keeps the count below the bit count, so the int cast for BN_rshift
  // cannot overflow.
  if (bits >= static_cast<std::uint32_t>(GetBitCount())) {
    Clear();
    return;
  }
  const TBn shifted = NewBn();
  MagnitudeTo(shifted.get());
  Check(BN_rshift(shifted.get(), shifted.get(), static_cast<int>(bits)));
  BN_set_negative(shifted.get(), negative_);
  CopyFrom(shifted.get());
}

void TBigNum::MagnitudeTo(bignum_st* number) const {
  // Four little-endian bytes per digit, least significant digit first, which is the layout
  // BN_lebin2bn reads; a zero value gives an empty buffer.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size_) * 4);
  for (std::int32_t i = 0; i < size_; ++i) {
    for (int byte = 0; byte < 4; ++byte) bytes[4 * i + byte] = digits_[i] >> (8 * byte) & 0xff;
  }
  if (BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), number) == nullptr) {
    throw std::bad_alloc();
  }
}

void TBigNum::CopyFrom(const bignum_st* number) {
  // Rounds the byte count up to whole digits: a 5-byte number needs 2 digits and an 8-byte buffer,
  // which BN_bn2lebinpad fills with zero padding.
  const std::int32_t digits = (BN_num_bytes(number) + 3) / 4;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(digits) * 4);
  Check(BN_bn2lebinpad(number, bytes.data(), static_cast<int>(bytes.size())) >= 0);
  Resize(digits);
  for (std::int32_t i = 0; i < digits; ++i) {
    std::uint32_t digit = 0;
    for (int byte = 0; byte < 4; ++byte) digit |= std::uint32_t{bytes[4 * i + byte]} << (8 * byte);
    digits_[i] = digit;
  }
  // The sign comes from the BIGNUM, so each operation ending here gets whatever sign it set on it;
  // Normalize then clears that sign for zero and trims leading zero digits.
  negative_ = BN_is_negative(number) != 0;
  Normalize();
}

}  // namespace jorv
