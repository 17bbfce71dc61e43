/*
 * Builds a small llama-architecture GGUF model with random weights around the tokenizer of an
 * existing vocabulary file. write_test_model copies the vocabulary's metadata, adds the model's
 * own keys, lets plan() list the tensors and registers their shapes, then writes the header and
 * streams the weights row by row. Keys and tensors must be complete before the header is sized,
 * because the data offsets follow from it. One Random runs through the tensors in plan order, so
 * the same spec and seed give the same weights. Errors come back as text, and an empty string
 * means success.
 */
#include "test_model.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace vk::test {
namespace {

// These three deleters let unique_ptr free the C handles on each early return of write_test_model.
struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
// The result of fclose is dropped here, so the success path releases the handle and closes it by
// hand to see a late write error.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// splitmix64: the same weights on every machine for one seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Takes one generator step and maps it to the range from -scale to scale. The top 53 bits fit a
  // double exactly, and dividing by 2^53 gives a unit from 0 up to but not including 1. A unit of
  // 0.75 with scale 0.5 gives (1.5 - 1) * 0.5 = 0.25.
  float uniform(float scale) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

// Each message becomes a start mark with its role, a line break, the content and an end mark. With
// add_generation_prompt set, an open assistant turn follows for the model to complete.
constexpr const char* kChatTemplate =
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}"
    "<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Shape in ggml's order: ne0 is the length of a contiguous row and ne1 the number of rows. The
// writer below relies on this when it fills a tensor row by row.
struct TensorPlan {
  std::string name;
  std::int64_t ne0 = 0;
  std::int64_t ne1 = 1;  // 1: a vector
  bool norm = false;     // all ones
};

// Lists three shared tensors and nine per layer, so two layers give 21. The order fixes both the
// file offsets and which random numbers each tensor gets; changing it changes the weights for a
// given seed.
std::vector<TensorPlan> plan(const TestModelSpec& s, std::int64_t n_vocab) {
  const std::int64_t e = s.n_embd;
  const std::int64_t ff = s.n_ff;
  std::vector<TensorPlan> tensors = {
      {"token_embd.weight", e, n_vocab},
      {"output_norm.weight", e, 1, true},
      {"output.weight", e, n_vocab},
  };
  for (std::uint32_t layer = 0; layer < s.n_layer; ++layer) {
    const std::string p = "blk." + std::to_string(layer) + ".";
    tensors.push_back({p + "attn_norm.weight", e, 1, true});
    tensors.push_back({p + "attn_q.weight", e, e});
    tensors.push_back({p + "attn_k.weight", e, e});
    tensors.push_back({p + "attn_v.weight", e, e});
    tensors.push_back({p + "attn_output.weight", e, e});
    tensors.push_back({p + "ffn_norm.weight", e, 1, true});
    tensors.push_back({p + "ffn_gate.weight", e, ff});
    // ne0 is the input width, so this projection back from ff to e has its sizes the other way
    // round from gate and up.
    tensors.push_back({p + "ffn_down.weight", ff, e});
    tensors.push_back({p + "ffn_up.weight", e, ff});
  }
  return tensors;
}

// Rewrites the token types so that the upper byte tokens are plain ones.
std::string make_upper_bytes_plain(gguf_context* model, const gguf_context* vocab,
                                   std::int64_t tokens_key, std::int64_t n_vocab) {
  // The types are indexed by token id below, so the array must exist, hold 32-bit integers and
  // have exactly one element per token.
  const std::int64_t types_key = gguf_find_key(vocab, "tokenizer.ggml.token_type");
  if (types_key < 0 || gguf_get_arr_type(vocab, types_key) != GGUF_TYPE_INT32 ||
      gguf_get_arr_n(vocab, types_key) != static_cast<std::size_t>(n_vocab)) {
    return "the vocabulary has no token types to rewrite";
  }
  const auto* read = static_cast<const std::int32_t*>(gguf_get_arr_data(vocab, types_key));
  // Works on a copy, since the vocabulary is read-only here; the result goes to the model alone.
  std::vector<std::int32_t> types(read, read + n_vocab);
  constexpr std::int32_t kByte = 6, kNormal = 1;
  for (std::int64_t id = 0; id < n_vocab; ++id) {
    const std::string_view text = gguf_get_arr_str(vocab, tokens_key, static_cast<std::size_t>(id));
    // "<0x80>" … "<0xFF>": the first hex digit is 8 or above.
    const bool upper = text.size() == 6 && text.starts_with("<0x") && text.ends_with('>') &&
                       std::string_view("89ABCDEF").find(text[3]) != std::string_view::npos;
    // Both conditions count: the token must be typed as a byte and spell an upper one. Byte 0xC3
    // has 'C' at index 3 and is changed, while 0x0A has '0' there and stays a byte token.
    if (types[static_cast<std::size_t>(id)] == kByte && upper) {
      types[static_cast<std::size_t>(id)] = kNormal;
    }
  }
  // Replaces the array that the model received with the vocabulary's keys, so this has to run
  // after gguf_set_kv.
  gguf_set_arr_data(model, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(),
                    types.size());
  return "";
}

}  // namespace

std::filesystem::path default_test_vocab() {
  return std::filesystem::path(VK_LLAMA_DIR) / "models" / "ggml-vocab-llama-spm.gguf";
}

std::string write_test_model(const TestModelSpec& spec, const std::filesystem::path& out) {
  // Zero heads are tested first because the remainder by zero is undefined. The division must come
  // out even since n_embd / n_head is written as the rope dimension: 64 and 4 give 16.
  if (spec.n_head == 0 || spec.n_embd % spec.n_head != 0) return "n_embd must divide by n_head";
  // Without a ggml context to fill, just the metadata of the vocabulary file is loaded.
  gguf_init_params vocab_params{true, nullptr};
  std::unique_ptr<gguf_context, GgufFree> vocab(
      gguf_init_from_file(spec.vocab.c_str(), vocab_params));
  if (!vocab) return "cannot read the vocabulary " + spec.vocab.string();
  const std::int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  if (tokens_key < 0) return "the vocabulary has no tokenizer.ggml.tokens";
  const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));

  std::unique_ptr<gguf_context, GgufFree> model(gguf_init_empty());
  // The vocabulary's keys go in first, so that the values set below replace any of the same name,
  // such as the architecture.
  gguf_set_kv(model.get(), vocab.get());
  if (spec.text_bytes) {
    if (auto error = make_upper_bytes_plain(model.get(), vocab.get(), tokens_key, n_vocab);
        !error.empty()) {
      return error;
    }
  }
  gguf_set_val_str(model.get(), "general.architecture", "llama");
  gguf_set_val_str(model.get(), "general.name", "veltrimak-test");
  gguf_set_val_u32(model.get(), "llama.context_length", spec.n_ctx);
  gguf_set_val_u32(model.get(), "llama.embedding_length", spec.n_embd);
  gguf_set_val_u32(model.get(), "llama.feed_forward_length", spec.n_ff);
  gguf_set_val_u32(model.get(), "llama.block_count", spec.n_layer);
  gguf_set_val_u32(model.get(), "llama.attention.head_count", spec.n_head);
  // As many key/value heads as query heads, which matches the square e by e shapes plan() gives
  // attn_k and attn_v.
  gguf_set_val_u32(model.get(), "llama.attention.head_count_kv", spec.n_head);
  gguf_set_val_u32(model.get(), "llama.rope.dimension_count", spec.n_embd / spec.n_head);
  gguf_set_val_f32(model.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(model.get(), "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));
  gguf_set_val_str(model.get(), "tokenizer.chat_template", kChatTemplate);

  // Tensor descriptions only; the data is streamed to the file below.
  const std::vector<TensorPlan> tensors = plan(spec, n_vocab);
  // The last argument turns data allocation off, so the context needs room for the tensor
  // descriptors only, with one to spare.
  ggml_init_params meta_params{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
  std::unique_ptr<ggml_context, GgmlFree> meta(ggml_init(meta_params));
  for (const TensorPlan& t : tensors) {
    // Norm tensors stay 32-bit even with f16 set. The choice must agree with as_half in the
    // writing loop, or the bytes written would not fit the registered type.
    const ggml_type type = t.norm || !spec.f16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor* tensor = t.ne1 == 1 ? ggml_new_tensor_1d(meta.get(), type, t.ne0)
                                     : ggml_new_tensor_2d(meta.get(), type, t.ne0, t.ne1);
    ggml_set_name(tensor, t.name.c_str());
    // The name has to be set before this call, since the tensor is registered, and later looked
    // up, under it.
    gguf_add_tensor(model.get(), tensor);
  }

  std::unique_ptr<std::FILE, FileClose> file(std::fopen(out.c_str(), "wb"));
  if (!file) return "cannot create " + out.string();
  std::vector<char> header(gguf_get_meta_size(model.get()));
  gguf_get_meta_data(model.get(), header.data());
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) return "write failed";

  const std::size_t alignment = gguf_get_alignment(model.get());
  const std::size_t data_start = header.size();  // the header ends padded to the alignment
  Random random(spec.seed);
  std::size_t end = data_start;
  std::vector<float> row;
  std::vector<ggml_fp16_t> half;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const TensorPlan& t = tensors[i];
    const auto id = gguf_find_tensor(model.get(), t.name.c_str());
    // The stored offset counts from the start of the data section, so the header size is added to
    // get the place in the file.
    const std::size_t offset = data_start + gguf_get_tensor_offset(model.get(), id);
    if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return "seek failed";
    // Longer rows get smaller weights, which keeps sums over a row at a similar size: a row of 64
    // gives a scale of 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(t.ne0));
    row.resize(static_cast<std::size_t>(t.ne0));
    const bool as_half = !t.norm && spec.f16;
    // One row is made and written at a time, so memory use depends on the row length and not on
    // the size of the tensor.
    for (std::int64_t r = 0; r < t.ne1; ++r) {
      for (float& v : row) v = t.norm ? 1.0f : random.uniform(scale);
      std::size_t written = 0;
      if (as_half) {
        half.resize(row.size());
        ggml_fp32_to_fp16_row(row.data(), half.data(), static_cast<std::int64_t>(row.size()));
        // fwrite counts elements and not bytes, so both branches can be compared with row.size()
        // below.
        written = std::fwrite(half.data(), sizeof(ggml_fp16_t), half.size(), file.get());
      } else {
        written = std::fwrite(row.data(), sizeof(float), row.size(), file.get());
      }
      if (written != row.size()) return "write failed";
    }
    // Tracks where the data ends once the last tensor is padded: with an alignment of 32, a tensor
    // of 100 bytes at offset 0 ends at 128.
    end = std::max(end, offset + GGML_PAD(gguf_get_tensor_size(model.get(), id), alignment));
  }
  // The data section ends padded, as a reader that checks sizes expects.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return "seek failed";
  const long size = std::ftell(file.get());
  // In the same example the file stops after 100 data bytes, so 28 zeros are added.
  std::vector<char> zeros(end - static_cast<std::size_t>(size), 0);
  if (!zeros.empty() && std::fwrite(zeros.data(), 1, zeros.size(), file.get()) != zeros.size()) {
    return "write failed";
  }
  // Buffered data may reach the disk only now, so the result is checked. release() gives up
  // ownership first, which keeps the deleter from closing the file a second time.
  if (std::fclose(file.release()) != 0) return "close failed";
  return "";
}

}  // namespace vk::test
