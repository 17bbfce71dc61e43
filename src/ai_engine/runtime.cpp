/*
 * Loads models with llama.cpp and generates replies from them. The job builders wrap a load or a
 * generation in a callable that owns its inputs and can run later. run_generation creates a new
 * context for each call, decodes the prompt in slices, then samples one token at a time;
 * Utf8StreamDecoder joins the tokens' bytes into text and clean_reply tidies the result. No
 * conversation state passes from one run to the next, so the prompt has to carry the history.
 * Loading and generating both go through init_backend, which does its work once per process.
 */
#include "ai_engine/runtime.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <llama.h>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::runtime";
// The opening of a new turn. A model that writes it has finished its reply and begun another turn,
// so run_generation cuts the text there.
constexpr std::string_view kStopMarker = "<|im_start|>";

// llama.cpp logs in pieces, each usually ending in a line break.
void forward_llama_log(ggml_log_level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  if (!line.empty()) log_debug(kTarget, "llama.cpp: {}", line);
}

std::string decode_failure(int32_t code) {
  if (code == 1) return "no se encontró hueco en la caché KV (1)";
  if (code == -1) return "el lote no tiene tokens (-1)";
  return fmt::format("llama_decode devolvió {}", code);
}

// Lets unique_ptr release the context, so the early error returns in run_generation need no
// cleanup of their own.
struct ContextFree {
  void operator()(llama_context* ctx) const { llama_free(ctx); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
// A batch of one sequence, freed on every exit path.
class Batch {
 public:
  // The 0 asks for token ids rather than embeddings; the 1 allows one sequence id per token.
  explicit Batch(int32_t capacity) : capacity_(capacity), batch_(llama_batch_init(capacity, 0, 1)) {}
  ~Batch() { llama_batch_free(batch_); }
  // A copy would hold the same arrays and free them a second time.
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Only the count is reset; the arrays are kept and overwritten by the next tokens.
  void clear() { batch_.n_tokens = 0; }
  // The arrays have a fixed size and llama.cpp does not check writes to them, so the capacity test
  // must come before the count is raised. `logits` asks the decode for output at this token, which
  // sampling needs.
  Result<void> add(llama_token token, llama_pos pos, bool logits) {
    if (batch_.n_tokens >= capacity_) {
      return fail(fmt::format("el lote está lleno (capacidad {})", capacity_));
    }
    const int32_t i = batch_.n_tokens++;
    batch_.token[i] = token;
    batch_.pos[i] = pos;
    batch_.n_seq_id[i] = 1;
    // Prompt and generated tokens share sequence 0, so each new token continues the same text.
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    return {};
  }
  const llama_batch& get() const { return batch_; }

 private:
  int32_t capacity_;
  llama_batch batch_;
};

Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, std::string_view prompt) {
  if (prompt.find('\0') != std::string_view::npos) return fail("el prompt contiene un byte nulo");
  if (prompt.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return fail("el prompt supera el tamaño admitido");
  }
  const auto length = static_cast<int32_t>(prompt.size());
  // Room for one token per byte and two more, which normally makes the second call unnecessary.
  std::vector<llama_token> tokens(prompt.size() + 2);
  // The flag false adds no start or end tokens of the model's own; true turns marks such as
  // "<|im_start|>" in the prompt into their special tokens.
  int32_t n = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                             static_cast<int32_t>(tokens.size()), false, true);
  // This value reports an overflow. It must be tested before the negation below, since the negated
  // minimum does not fit in an int32_t.
  if (n == std::numeric_limits<int32_t>::min()) return fail("el prompt supera el tamaño admitido");
  // A negative result names the size needed: -40 means 40 tokens, so the call is repeated with
  // exactly that room.
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                       static_cast<int32_t>(tokens.size()), false, true);
    if (n < 0) return fail(fmt::format("llama_tokenize devolvió {}", n));
  }
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// The token's text with special tokens shown. The first buffer fits almost
// every token; a longer piece is asked for again at the size it names.
Result<std::string> token_piece(const llama_vocab* vocab, llama_token token) {
  std::string piece(64, '\0');
  int32_t n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()),
                                   0, true);
  // As in tokenize, a negative result is the needed size with its sign turned: -80 asks for 80
  // bytes.
  if (n < 0) {
    piece.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0,
                             true);
    if (n < 0) return fail(fmt::format("búfer demasiado pequeño (necesita {})", -n));
  }
  piece.resize(static_cast<std::size_t>(n));
  return piece;
}

// The prompt in slices the context takes in one decode; only its last token
// asks for output.
Result<void> decode_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens,
                           std::size_t slice) {
  // With 1200 tokens and a slice of 512 the rounds cover 0 to 511, 512 to 1023 and 1024 to 1199.
  // Positions run on across slices, and only token 1199 asks for output, which the first sampling
  // step reads.
  for (std::size_t start = 0; start < tokens.size(); start += slice) {
    const std::size_t end = std::min(tokens.size(), start + slice);
    batch.clear();
    for (std::size_t i = start; i < end; ++i) {
      auto added = batch.add(tokens[i], static_cast<llama_pos>(i), i + 1 == tokens.size());
      if (!added) return fail("Error añadiendo token al batch: " + added.error());
    }
    if (int32_t code = llama_decode(ctx, batch.get()); code != 0) {
      return fail("Error decodificando prompt: " + decode_failure(code));
    }
  }
  return {};
}

bool has_prefix(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

// The static is set up once, even when several threads arrive together. Its result is kept, so
// after a failure each later call returns the same failure without another attempt.
Result<void> init_backend() {
  static const Result<void> initialised = [] {
    // Set before the backend starts, so that its startup messages already reach the log.
    llama_log_set(forward_llama_log, nullptr);
    llama_backend_init();
    ggml_backend_load_all();
    if (ggml_backend_dev_count() == 0) return Result<void>(fail("Error inicializando llama.cpp backend"));
    return Result<void>();
  }();
  return initialised;
}

Result<LoadedModel> load_model(const std::filesystem::path& path, std::uint32_t n_gpu_layers,
                               std::uint32_t n_ctx, std::int32_t n_threads) {
  const std::string shown = lossy_path(path);
  log_info(kTarget, "Cargando modelo IA: {} (gpu_layers={}, n_ctx={}, threads={})", shown,
           n_gpu_layers, n_ctx, n_threads);
  std::error_code ec;
  // Tested before the backend is started, so a missing file gives an ordinary error even where the
  // backend cannot start.
  if (!std::filesystem::exists(path, ec)) {
    return fail(fmt::format("Archivo del modelo no encontrado: {}", shown));
  }
  // A backend that cannot start ends the job, not just this load.
  if (auto ready = init_backend(); !ready) throw std::runtime_error(ready.error());

  const std::string& native = path.native();
  // c_str() ends at the first null byte, so such a path would open a different file from the one
  // named.
  if (native.find('\0') != std::string::npos) {
    return fail("Error cargando modelo: la ruta contiene un byte nulo");
  }
  llama_model_params params = llama_model_default_params();
  // The count is capped before the cast, or large values would turn negative: 4294967295 becomes
  // 2147483647.
  params.n_gpu_layers = static_cast<int32_t>(
      std::min<std::uint32_t>(n_gpu_layers, static_cast<std::uint32_t>(INT32_MAX)));
  llama_model* model = llama_model_load_from_file(native.c_str(), params);
  if (model == nullptr) return fail("Error cargando modelo: llama.cpp no devolvió ningún modelo");
  log_info(kTarget, "Modelo cargado correctamente en memoria");
  LoadedModel loaded;
  loaded.model = {model, llama_model_free};
  // Context size and thread count are only stored here; run_generation applies them when it
  // creates a context.
  loaded.n_ctx = n_ctx;
  loaded.n_threads = n_threads;
  return loaded;
}

// Backend failure is thrown, while other failures detected here come back as a Result. With
// max_tokens 0 the prompt is still decoded and the reply is empty.
Result<GenerationOutput> run_generation(const LoadedModel& loaded, std::string_view prompt,
                                        std::uint32_t max_tokens, float temperature, float top_p) {
  const auto start = std::chrono::steady_clock::now();
  if (auto ready = init_backend(); !ready) throw std::runtime_error(ready.error());

  llama_context_params params = llama_context_default_params();
  params.n_ctx = loaded.n_ctx;
  params.n_threads = loaded.n_threads;
  params.n_threads_batch = loaded.n_threads;
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(loaded.model.get(), params));
  if (!ctx) return fail("Error creando contexto: llama.cpp no devolvió ningún contexto");

  const llama_vocab* vocab = llama_model_get_vocab(loaded.model.get());
  auto tokens = tokenize(vocab, prompt);
  if (!tokens) return fail("Error tokenizando prompt: " + tokens.error());
  if (tokens->empty()) return fail("El prompt se tokenizó como vacío");
  // The context holds n_ctx tokens: a longer prompt is refused before
  // anything is decoded, never cut.
  if (tokens->size() > loaded.n_ctx) {
    return fail(fmt::format("Error añadiendo token al batch: el lote está lleno (capacidad {})",
                            loaded.n_ctx));
  }
  // llama.cpp aborts the process on a decode larger than its batch size.
  const std::size_t slice = std::max<std::uint32_t>(1, llama_n_batch(ctx.get()));
  // The prompt is no longer than n_ctx at this point, so the smaller of the two sizes holds any
  // slice: a batch size of 2048 and n_ctx 4096 give 2048. The loop below reuses the batch for
  // single tokens.
  Batch batch(static_cast<int32_t>(std::min<std::size_t>(slice, loaded.n_ctx)));
  if (auto decoded = decode_prompt(ctx.get(), batch, *tokens, slice); !decoded) {
    return fail(decoded.error());
  }

  std::unique_ptr<llama_sampler, SamplerFree> sampler(
      llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The chain applies its samplers in the order they are added: temperature, then the top-p cut,
  // then the random draw. It also takes ownership of them, so freeing the chain frees all three.
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(temperature));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(top_p, 1));
  // The seed is fixed at 0, so equal probabilities lead to equal draws from run to run.
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(0));

  Utf8StreamDecoder decoder;
  std::string output;
  std::uint32_t n = 0;
  // The prompt took positions 0 to size - 1, so the first generated token goes at size.
  auto position = static_cast<llama_pos>(tokens->size());
  while (n < max_tokens) {
    // -1 reads the last output computed: that of the prompt's final token at first, then that of
    // the token decoded in the round before.
    const llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), -1);
    // The end token is neither counted nor turned into text.
    if (llama_vocab_is_eog(vocab, token)) break;
    const std::size_t searched_to = output.size();
    if (auto piece = token_piece(vocab, token)) {
      decoder.feed(*piece, output);
    } else {
      // A token whose text cannot be read adds nothing to the output, but it is still counted and
      // decoded so that the model's context stays complete.
      log_debug(kTarget, "Aviso decodificando token {}: {}", token, piece.error());
    }
    ++n;
    // The marker can arrive split over several tokens, so the search steps back by its 12 bytes:
    // with 100 bytes already searched it starts at 88. Earlier text needs no second look.
    const std::size_t from = searched_to >= kStopMarker.size() ? searched_to - kStopMarker.size() : 0;
    if (auto stop = output.find(kStopMarker, from); stop != std::string::npos) {
      output.resize(stop);
      break;
    }
    batch.clear();
    // The token must be decoded, with output requested, before the next round can sample its
    // successor.
    if (auto added = batch.add(token, position, true); !added) {
      return fail("Error añadiendo token generado: " + added.error());
    }
    if (int32_t code = llama_decode(ctx.get(), batch.get()); code != 0) {
      return fail(fmt::format("Error decodificando paso {}: {}", n, decode_failure(code)));
    }
    ++position;
  }

  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  // A run under one millisecond would divide by zero. 50 tokens in 2000 ms give 25.0 per second.
  const double rate = elapsed == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(elapsed) * 1000.0;
  log_debug(kTarget, "Inferencia completada: {} tokens en {}ms ({:.1f} t/s)", n, elapsed, rate);
  return GenerationOutput{clean_reply(std::move(output)), n, elapsed};
}

std::function<Result<LoadedModel>()> gpu_load_job(ModelLoader loader, std::filesystem::path path,
                                                  std::uint32_t gpu_layers, std::uint32_t n_ctx,
                                                  std::int32_t n_threads) {
  // Everything is captured by value, so the job can outlive the caller's variables.
  return [loader = std::move(loader), path = std::move(path), gpu_layers, n_ctx, n_threads] {
    return loader(path, gpu_layers, n_ctx, n_threads);
  };
}

std::function<Result<LoadedModel>()> cpu_load_job(ModelLoader loader, std::filesystem::path path,
                                                  std::uint32_t n_ctx, std::int32_t n_threads) {
  // Zero GPU layers is the sole difference between the two load jobs.
  return gpu_load_job(std::move(loader), std::move(path), 0, n_ctx, n_threads);
}

std::function<Result<GenerationOutput>()> generation_job(std::string prompt,
                                                         std::shared_ptr<LoadedModelSlot> slot,
                                                         std::uint32_t max_tokens,
                                                         float temperature, float top_p) {
  return [prompt = std::move(prompt), slot = std::move(slot), max_tokens, temperature,
          top_p]() -> Result<GenerationOutput> {
    // Held for the whole generation: jobs on the same slot run one after another, and code that
    // takes this mutex cannot replace the model in the middle of a run.
    std::lock_guard lock(slot->mutex);
    // Checked when the job runs, since the slot may have been emptied after the job was built.
    if (!slot->value) return fail("Modelo no cargado (estado inconsistente)");
    return run_generation(*slot->value, prompt, max_tokens, temperature, top_p);
  };
}

// "a<think>x</think>b" becomes "ab". An opening tag without a closing one cuts the text there,
// which also covers a reply that ran out of tokens while reasoning.
std::string strip_reasoning_blocks(std::string text) {
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  while (true) {
    const std::size_t start = text.find(open);
    if (start == std::string::npos) return text;
    const std::size_t end = text.find(close, start);
    if (end == std::string::npos) {
      text.resize(start);
      return text;
    }
    text.erase(start, end + close.size() - start);
  }
}

std::string strip_special_tags(std::string_view text) {
  constexpr std::size_t kMaxOpenTag = 30;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out.push_back(text[i++]);
      continue;
    }
    // A candidate runs from "<" to the first ">", if that comes within
    // 31 bytes; a longer run is plain text.
    std::size_t end = i + 1;
    bool closed = false;
    while (end < text.size()) {
      const char c = text[end++];
      if (c == '>') {
        closed = true;
        break;
      }
      if (end - i > kMaxOpenTag) break;
    }
    const std::string_view candidate = text.substr(i, end - i);
    // "<|im_end|>" is dropped, while "<b>" and a "<" with no ">" in reach are copied unchanged.
    const bool special = closed && candidate.size() >= 3 && has_prefix(candidate, 0, "<|") &&
                         candidate.ends_with("|>");
    if (!special) out.append(candidate);
    i = end;
  }
  return out;
}

// Reasoning blocks go first, then special tags; only then can a role word left behind stand at the
// front. "<|im_start|>assistant", a line break and "Hi" become "Hi", 9 being the length of
// "assistant".
std::string clean_reply(std::string text) {
  std::string cleaned = strip_special_tags(strip_reasoning_blocks(std::move(text)));
  std::string trimmed(trim(cleaned));
  if (trimmed.size() >= 9 && trimmed.starts_with("assistant")) {
    trimmed = std::string(trim(std::string_view(trimmed).substr(9)));
  }
  return trimmed;
}

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
  // Bytes kept from the previous call come first. Fed C3 and then B1, the first call outputs
  // nothing and the second outputs "ñ".
  pending_.append(bytes);
  // Keep back the start of a character whose remaining bytes are still to come.
  std::size_t keep = 0;
  const std::size_t size = pending_.size();
  // A character has at most four bytes, so an unfinished one begins within the last three.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto lead = static_cast<unsigned char>(pending_[size - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Stays 0 for ASCII and for bytes that cannot begin a character, so nothing is held back for
    // them.
    std::size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    // The lead byte announces more bytes than have arrived: E2 82 needs 3 and has 2, so both wait.
    if (need > back) {
      bool prefix_valid = true;
      if (back >= 2) {
        const auto second = static_cast<unsigned char>(pending_[size - back + 1]);
        // After these four lead bytes only part of the continuation range is valid. A second byte
        // outside it can never be completed, so the bytes are passed on now instead of waiting.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
          prefix_valid = false;
        }
      }
      if (prefix_valid) keep = back;
    }
    break;
  }
  out += utf8_lossy(std::string_view(pending_).substr(0, size - keep));
  // At most three bytes stay behind for the next call.
  pending_.erase(0, size - keep);
}

}  // namespace vk
