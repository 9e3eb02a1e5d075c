#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

struct bignum_st;  // OpenSSL's BIGNUM

namespace jorv {

// Arbitrary-precision signed integer: a sign flag and a magnitude of 32-bit digits,
// least significant first. Storage is kept at the smallest multiple of 8 digits
// above Size, so the digit just above the value can always be written. Every
// operation works in place on *this; arguments other than an explicit remainder
// are left unchanged. The sums, products, quotients, powers and shifts are
// OpenSSL's, on a copy of the value; the digits, the text readers and the
// comparisons are this class's own.
class TBigNum {
 public:
  // Zero, with an 8-digit array.
  TBigNum();
  TBigNum(const TBigNum& other);
  // Leaves other at zero.
  TBigNum(TBigNum&& other);
  TBigNum& operator=(const TBigNum&) = delete;
  TBigNum& operator=(TBigNum&&) = delete;

  static TBigNum CreateDigit(std::uint32_t value);

  bool Negative() const { return negative_; }
  std::int32_t Size() const { return size_; }
  std::int32_t Capacity() const { return capacity_; }
  bool IsZero() const { return size_ == 0; }
  // Digit index of the magnitude; 0 outside 0 <= index < Size.
  std::uint32_t GetDigit(std::int32_t index) const;
  // Significant bits of the magnitude (0 for zero).
  std::int32_t GetBitCount() const;

  // Sets Size to max(n, 0) without normalising; new digits are zero.
  void Resize(std::int32_t n);
  // Drops leading zero digits; zero is never negative.
  void Normalize();
  void Clear();
  void Swap(TBigNum& other);
  void Copy(const TBigNum& other);
  // Magnitude := value; the sign is kept unless the value is 0.
  void CopyDigit(std::uint32_t value);
  // Magnitude := the hexadecimal digits of text (either case); every other
  // character is skipped. The sign is kept unless the value is 0.
  void CopyHex(std::string_view text);
  // *this := the decimal number spelled by text. Nothing is checked: a character
  // outside '0'..'9' contributes its code minus 48 (mod 2^32) at its position.
  void CopyString(std::string_view text);
  void Neg();

  // Comparisons return -1, 0 or 1. The Shifted forms compare floor(|*this| / B^shift)
  // (B = 2^32) with |other|, or the signed counterpart.
  std::int32_t AbsCompare(const TBigNum& other) const { return AbsCompareShifted(other, 0); }
  std::int32_t Compare(const TBigNum& other) const { return CompareShifted(other, 0); }
  std::int32_t AbsCompareShifted(const TBigNum& other, std::int32_t shift) const;
  std::int32_t CompareShifted(const TBigNum& other, std::int32_t shift) const;

  // The shifted additions and subtractions accept other == *this only with shift 0.
  // |*this| += |other|·B^shift, sign kept (a zero *this takes other's sign).
  void AbsAddShifted(const TBigNum& other, std::int32_t shift);
  // |*this| -= |other|·B^shift, sign kept; requires |*this| >= |other|·B^shift.
  void AbsSubShifted(const TBigNum& other, std::int32_t shift);
  // *this += other·B^shift.
  void AddShifted(const TBigNum& other, std::int32_t shift);
  void Add(const TBigNum& other) { AddShifted(other, 0); }
  void Add(std::uint32_t value);
  void Mul(std::uint32_t value);
  // other may be *this.
  void Mul(const TBigNum& other);

  // Truncating division: *this := quotient, *remainder (when given) := remainder
  // with the dividend's sign. The divisor digit counts as positive; a zero divisor
  // leaves both unchanged.
  void DivMod(std::uint32_t divisor, TBigNum* remainder);
  void DivMod(const TBigNum& divisor, TBigNum* remainder);
  // *this := remainder of *this / divisor; 0 for a zero divisor.
  void Mod_(const TBigNum& divisor);
  // *this := *this^exponent, reduced modulo modulus after every step; the base
  // enters unreduced and an exponent of 0 gives 1.
  void PowMod(const TBigNum& exponent, const TBigNum& modulus);

  // Magnitude shifts; a negative count shifts the other way.
  void Shl_(std::int32_t bits);
  void Shr_(std::int32_t bits);

 private:
  void ShiftLeft(std::uint32_t bits);
  void ShiftRight(std::uint32_t bits);
  // The magnitude into an OpenSSL number (without the sign), and a whole value back.
  void MagnitudeTo(bignum_st* number) const;
  void CopyFrom(const bignum_st* number);

  bool negative_ = false;
  std::unique_ptr<std::uint32_t[]> digits_;
  std::int32_t capacity_ = 0;
  std::int32_t size_ = 0;
};

}  // namespace jorv
