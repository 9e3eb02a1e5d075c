#include "format/bignum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/strings.h"

namespace jorv {

namespace {
constexpr std::int32_t kInitialCapacity = 8;
}  // namespace

TBigNum::TBigNum()
    : digits_(std::make_unique<std::uint32_t[]>(kInitialCapacity)), capacity_(kInitialCapacity) {}

TBigNum::TBigNum(const TBigNum& other) : TBigNum() { Copy(other); }

TBigNum::TBigNum(TBigNum&& other) : TBigNum() { Swap(other); }

TBigNum TBigNum::CreateDigit(std::uint32_t value) {
  TBigNum number;
  number.CopyDigit(value);
  return number;
}

std::uint32_t TBigNum::GetDigit(std::int32_t index) const {
  return index >= 0 && index < size_ ? digits_[index] : 0;
}

std::int32_t TBigNum::GetBitCount() const {
  if (size_ == 0) return 0;
  return size_ * 32 - std::countl_zero(digits_[size_ - 1]);
}

void TBigNum::Resize(std::int32_t n) {
  n = std::max(n, 0);
  const std::int32_t capacity = (n + 8) & ~7;
  if (capacity != capacity_) {
    auto digits = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    std::copy_n(digits_.get(), std::min(capacity_, capacity), digits.get());
    digits_ = std::move(digits);
    capacity_ = capacity;
  }
  if (size_ < capacity_) std::fill(digits_.get() + size_, digits_.get() + capacity_, 0u);
  size_ = n;
}

void TBigNum::Normalize() {
  std::int32_t top = size_ - 1;
  while (top >= 0 && digits_[top] == 0) --top;
  Resize(top + 1);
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
  Normalize();
}

void TBigNum::CopyHex(std::string_view text) {
  const auto hexDigits =
      std::count_if(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
  Resize(static_cast<std::int32_t>((hexDigits + 7) / 8));
  std::fill_n(digits_.get(), size_, 0u);
  std::int64_t position = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const int value = HexDigitValue(*it);
    if (value < 0) continue;
    digits_[position / 8] |= static_cast<std::uint32_t>(value) << (4 * (position % 8));
    ++position;
  }
  Normalize();
}

void TBigNum::CopyString(std::string_view text) {
  Clear();
  for (const char c : text) {
    Mul(10);
    Add(static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - 48u);
  }
}

void TBigNum::Neg() {
  if (size_ != 0) negative_ = !negative_;
}

std::int32_t TBigNum::AbsCompareShifted(const TBigNum& other, std::int32_t shift) const {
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
  if (negative_ && !other.negative_) return -1;
  if (!negative_ && other.negative_) return 1;
  const std::int32_t c = AbsCompareShifted(other, shift);
  return negative_ ? -c : c;
}

void TBigNum::AbsAddShifted(const TBigNum& other, std::int32_t shift) {
  if (IsZero()) {
    Copy(other);
    Shl_(32 * shift);
    return;
  }
  if (other.IsZero()) return;
  const std::int32_t end = std::max(size_, other.size_ + shift);
  Resize(end + 1);
  std::uint32_t carry = 0;
  for (std::int32_t i = shift; i < end; ++i) {
    const std::uint64_t sum =
        static_cast<std::uint64_t>(digits_[i]) + other.GetDigit(i - shift) + carry;
    digits_[i] = static_cast<std::uint32_t>(sum);
    carry = static_cast<std::uint32_t>(sum >> 32);
  }
  digits_[end] = carry;
  Normalize();
}

void TBigNum::AbsSubShifted(const TBigNum& other, std::int32_t shift) {
  if (IsZero()) {
    Copy(other);
    Shl_(32 * shift);
    Neg();
    return;
  }
  if (other.IsZero()) return;
  if (size_ < other.size_ + shift) Resize(other.size_ + shift);
  std::uint32_t borrow = 0;
  for (std::int32_t i = shift; i < size_; ++i) {
    const std::uint32_t a = digits_[i];
    const std::uint32_t b = other.GetDigit(i - shift);
    digits_[i] = a - b - borrow;
    borrow = static_cast<std::uint64_t>(b) + borrow > a ? 1 : 0;
  }
  Normalize();
}

void TBigNum::AddShifted(const TBigNum& other, std::int32_t shift) {
  if (negative_ == other.negative_) {
    AbsAddShifted(other, shift);
    return;
  }
  const std::int32_t c = AbsCompareShifted(other, shift);
  if (c > 0) {
    AbsSubShifted(other, shift);
  } else if (c == 0) {
    // The parts from digit shift upward cancel; the low digits remain.
    Resize(shift);
    Normalize();
  } else {
    TBigNum previous(other);
    previous.Shl_(32 * shift);
    Swap(previous);
    AbsSubShifted(previous, 0);
  }
}

void TBigNum::Add(std::uint32_t value) { Add(CreateDigit(value)); }

void TBigNum::Mul(std::uint32_t value) {
  Resize(size_ + 1);
  std::uint32_t carry = 0;
  for (std::int32_t i = 0; i <= size_ - 2; ++i) {
    const std::uint64_t product = static_cast<std::uint64_t>(value) * digits_[i] + carry;
    digits_[i] = static_cast<std::uint32_t>(product);
    carry = static_cast<std::uint32_t>(product >> 32);
  }
  digits_[size_ - 1] = carry;
  Normalize();
}

void TBigNum::Mul(const TBigNum& other) {
  // Built in a temporary, so other may be *this.
  TBigNum product;
  product.negative_ = negative_ != other.negative_;
  product.Resize(size_ + other.size_);
  const std::uint32_t* a = digits_.get();
  std::uint32_t* out = product.digits_.get();

  const std::uint64_t first = other.GetDigit(0);
  std::uint32_t carry = 0;
  for (std::int32_t i = 0; i < size_; ++i) {
    const std::uint64_t p = a[i] * first + carry;
    out[i] = static_cast<std::uint32_t>(p);
    carry = static_cast<std::uint32_t>(p >> 32);
  }
  out[size_] = carry;

  for (std::int32_t j = 1; j < other.size_; ++j) {
    const std::uint64_t b = other.digits_[j];
    carry = 0;
    for (std::int32_t i = 0; i < size_; ++i) {
      const std::uint64_t p = a[i] * b + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(p);
      carry = static_cast<std::uint32_t>(p >> 32);
    }
    out[j + size_] = carry;
  }
  Swap(product);
  Normalize();
}

void TBigNum::DivMod(std::uint32_t divisor, TBigNum* remainder) {
  if (divisor == 0) return;
  TBigNum quotient;
  quotient.Resize(size_);
  for (std::int32_t i = size_ - 1; i >= 0; --i) {
    const std::uint64_t running = static_cast<std::uint64_t>(GetDigit(i + 1)) << 32 | digits_[i];
    quotient.digits_[i] = static_cast<std::uint32_t>(running / divisor);
    digits_[i] = static_cast<std::uint32_t>(running % divisor);
    digits_[i + 1] = 0;
  }
  if (remainder != nullptr) {
    remainder->negative_ = negative_;
    remainder->CopyDigit(GetDigit(0));
  }
  quotient.Normalize();
  quotient.negative_ = negative_ && !quotient.IsZero();
  Swap(quotient);
}

void TBigNum::DivMod(const TBigNum& divisor, TBigNum* remainder) {
  if (divisor.IsZero()) return;
  if (IsZero()) {
    if (remainder != nullptr) remainder->Clear();
    return;
  }
  const bool quotientNegative = negative_ != divisor.negative_;
  if (divisor.size_ == 1) {
    DivMod(divisor.digits_[0], remainder);
    negative_ = quotientNegative && !IsZero();
    return;
  }
  const std::int32_t c = AbsCompare(divisor);
  if (c < 0) {
    if (remainder != nullptr) remainder->Copy(*this);
    Clear();
    return;
  }
  if (c == 0) {
    if (remainder != nullptr) remainder->Clear();
    CopyDigit(1);
    negative_ = quotientNegative;
    return;
  }

  const std::int32_t m = size_;
  const std::int32_t n = divisor.size_;
  TBigNum quotient;
  quotient.negative_ = quotientNegative;
  quotient.Resize(m - n + 1);

  // Shift both so that the divisor's top digit has its highest bit set.
  const std::int32_t shift = (32 - divisor.GetBitCount() % 32) % 32;
  TBigNum d(divisor);
  d.Shl_(shift);
  Shl_(shift);

  // The top digit rounded up, so an estimate never exceeds the true quotient
  // digit; 0 stands for 2^32.
  std::uint32_t estimateDivisor = d.digits_[n - 1];
  if (std::any_of(d.digits_.get(), d.digits_.get() + n - 1, [](std::uint32_t x) { return x; })) {
    ++estimateDivisor;
  }

  TBigNum product;
  for (std::int32_t k = m - n; k >= 0; --k) {
    std::uint32_t digit;
    if (estimateDivisor == 0) {
      digit = GetDigit(n + k);
    } else {
      const std::uint64_t top =
          static_cast<std::uint64_t>(GetDigit(n + k)) << 32 | GetDigit(n + k - 1);
      digit = static_cast<std::uint32_t>(top / estimateDivisor);
    }
    product.Copy(d);
    product.Mul(digit);
    AbsSubShifted(product, k);
    while (AbsCompareShifted(d, k) >= 0) {
      ++digit;
      AbsSubShifted(d, k);
    }
    quotient.digits_[k] = digit;
  }
  Shr_(shift);

  if (remainder != nullptr) Swap(*remainder);
  quotient.Normalize();
  Swap(quotient);
}

void TBigNum::Mod_(const TBigNum& divisor) {
  TBigNum remainder;
  DivMod(divisor, &remainder);
  Swap(remainder);
}

void TBigNum::PowMod(const TBigNum& exponent, const TBigNum& modulus) {
  TBigNum result = CreateDigit(1);
  for (std::int32_t i = exponent.size_ - 1; i >= 0; --i) {
    const std::uint32_t digit = exponent.digits_[i];
    for (std::uint32_t mask = 0x80000000u; mask != 0; mask >>= 1) {
      result.Mul(result);
      result.Mod_(modulus);
      if (digit & mask) {
        result.Mul(*this);
        result.Mod_(modulus);
      }
    }
  }
  Swap(result);
}

void TBigNum::Shl_(std::int32_t bits) {
  if (bits < 0) {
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
  const auto whole = static_cast<std::int32_t>(bits / 32);
  const std::uint32_t s = bits % 32;
  Resize(size_ + whole + 1);
  std::uint32_t* d = digits_.get();
  if (whole > 0) {
    std::memmove(d + whole, d, sizeof(std::uint32_t) * (size_ - whole));
    std::fill_n(d, whole, 0u);
  }
  if (s > 0) {
    for (std::int32_t i = size_ - 1; i >= 1; --i) d[i] = d[i] << s | d[i - 1] >> (32 - s);
    d[0] <<= s;
  }
  Normalize();
}

void TBigNum::ShiftRight(std::uint32_t bits) {
  const std::uint32_t whole = bits / 32;
  const std::uint32_t s = bits % 32;
  if (whole > 0 && whole < static_cast<std::uint32_t>(size_)) {
    std::memmove(digits_.get(), digits_.get() + whole, sizeof(std::uint32_t) * (size_ - whole));
  }
  Resize(static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{size_} - whole, 0)));
  digits_[size_] = 0;
  if (s > 0) {
    for (std::int32_t i = 0; i < size_; ++i) {
      digits_[i] = digits_[i] >> s | GetDigit(i + 1) << (32 - s);
    }
  }
  Normalize();
}

}  // namespace jorv
