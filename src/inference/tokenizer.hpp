// A tokenizer read from a model hub "tokenizer.json": the subset our models use.
//
// Supported: normalisers BertNormalizer, Lowercase, NFD, StripAccents and Sequence; pre-tokenisers
// BertPreTokenizer, Whitespace, WhitespaceSplit, Split (patterns through Oniguruma), ByteLevel and
// Sequence; models WordPiece and byte-level BPE; post-processors BertProcessing,
// RobertaProcessing, TemplateProcessing and ByteLevel; added and special tokens. Anything else is
// refused at load with a text naming it. Offsets are byte offsets into the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vf::inference {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::pair<std::size_t, std::size_t>>
      offsets;                              // byte range in the sequence's text; (0,0) for added specials
  std::vector<std::uint32_t> sequence_ids;  // 0 or 1; specials carry the sequence they belong to
  std::vector<Encoding> overflowing;        // later windows when truncation cut the text

  std::size_t size() const { return ids.size(); }
};

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct Truncation {
  std::size_t max_length = 512;
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json_text(std::string_view text);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Truncation applied by encode(); absent means none. A max_length that cannot hold the special
  // tokens, or a stride not below the room left, is refused.
  Status set_truncation(std::optional<Truncation> truncation);

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // One text (and an optional second one), with the post-processor's special tokens when asked.
  // With truncation and stride, the windows after the first are in `overflowing` of the result.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  Result<Encoding> encode_pair(std::string_view first, std::string_view second, bool add_special_tokens = true) const;
  Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts,
                                             bool add_special_tokens = true) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vf::inference
