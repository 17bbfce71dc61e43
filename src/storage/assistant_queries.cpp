/*
 * Builds and runs the SELECTs behind the assistant's counts, file lookups and transfer search. The
 * two filtered searches share one pattern: each filter appends a clause with "?" to the SQL and
 * its value to `values` in the same step, so the list order is the placeholder order that
 * bind_values relies on. Rows are then stepped until the statement is done. In the searches a
 * failing step just ends the rows, while query_count returns it as an error.
 */
#include "storage/assistant_queries.h"

#include <sqlite3.h>

#include <variant>

#include <fmt/format.h>

namespace vk {
namespace {

using Bound = std::variant<std::string, std::int64_t>;

// SQLite numbers parameters from 1, so the index is raised before each bind: {"%tax%", 20} binds
// to parameters 1 and 2. The list must hold one value per "?" in text order; the first refused
// bind ends the loop with its error.
Result<void> bind_values(Statement& statement, const std::vector<Bound>& values) {
  int index = 0;
  for (const Bound& value : values) {
    ++index;
    auto bound = std::visit([&](const auto& v) { return statement.bind(index, v); }, value);
    if (!bound) return bound;
  }
  return {};
}

// "tax" becomes "%tax%". An empty word becomes "%%", which matches every name that is not NULL.
std::string like_pattern(std::string_view word) { return fmt::format("%{}%", word); }

}  // namespace

Result<std::int64_t> query_count(Database& db, std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  // SQLite reads an unbound parameter as NULL, so a condition such as "id = ?" would count 0
  // without any error; refusing here keeps that from passing as a real count.
  if (sqlite3_bind_parameter_count(statement->handle()) > 0)
    return fail(fmt::format("the statement expects parameters: {}", sql));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return fail("the query returned no row");
  return statement->column_int64(0);
}

Result<void> visit_file_search(Database& db, const FileSearchParams& params,
                               const RowVisitor& visit) {
  // "WHERE 1=1" lets every filter start with " AND ". Keyword "tax" with extensions "pdf" and
  // "txt" adds " AND filename LIKE ? AND extension IN (?,?)" and three values; the limit is bound
  // last.
  std::string sql =
      "SELECT full_path, filename, extension, size_bytes, modified_at,\n"
      "       COALESCE(mime_type, ''), is_image, is_document, exif_datetime\n"
      "       FROM file_index WHERE 1=1";
  std::vector<Bound> values;
  for (const std::string& keyword : params.keywords) {
    sql += " AND filename LIKE ?";
    values.emplace_back(like_pattern(keyword));
  }
  // Without this check an empty list would give "IN ()", which matches no row in SQLite.
  if (!params.extensions.empty()) {
    sql += " AND extension IN (";
    for (std::size_t i = 0; i < params.extensions.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      values.emplace_back(params.extensions[i]);
    }
    sql += ")";
  }
  if (params.date_from) {
    sql += " AND modified_at >= ?";
    values.emplace_back(*params.date_from);
  }
  if (params.date_to) {
    sql += " AND modified_at <= ?";
    // The comparison is between texts: "2024-05-31 10:00:00" sorts after the bare "2024-05-31", so
    // the last day would be lost without the added time.
    values.emplace_back(*params.date_to + " 23:59:59");
  }
  if (params.min_size) {
    sql += " AND size_bytes >= ?";
    values.emplace_back(*params.min_size);
  }
  if (params.max_size) {
    sql += " AND size_bytes <= ?";
    values.emplace_back(*params.max_size);
  }
  if (params.images_only) sql += " AND is_image = 1";
  if (params.documents_only) sql += " AND is_document = 1";
  for (const std::string& prefix : params.path_prefixes) {
    sql += " AND full_path LIKE ?";
    values.emplace_back(prefix + "%");
  }
  sql += " ORDER BY modified_at DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(params.limit == 0 ? 20 : params.limit));

  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(fmt::format("Error preparando consulta: {}", statement.error()));
  if (auto bound = bind_values(*statement, values); !bound)
    return fail(fmt::format("Error ejecutando búsqueda: {}", bound.error()));
  for (;;) {
    auto step = statement->step();
    if (!step || *step == Step::Done) return {};
    // The visitor gets the live statement, so it must read its columns before returning; the next
    // step replaces the row.
    visit(*statement);
  }
}

std::vector<std::string> collect_text_rows(Statement& running) {
  std::vector<std::string> texts;
  for (;;) {
    auto step = running.step();
    if (!step || *step == Step::Done) return texts;
    if (auto text = running.column_utf8(0)) texts.push_back(std::move(*text));
  }
}

Result<std::vector<std::string>> index_paths_with_name_like(Database& db,
                                                            std::string_view pattern) {
  // The NULL test keeps files without a rule: NULL NOT IN a filled list is NULL, which WHERE
  // rejects. With no ORDER BY, which 50 matches come back is unspecified.
  auto statement =
      Statement::prepare(db,
                         "SELECT full_path FROM file_index WHERE filename LIKE ?1 AND (rule_id IS "
                         "NULL OR rule_id NOT IN (SELECT id FROM sync_rules WHERE enabled = 0)) "
                         "LIMIT 50");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, pattern); !bound) return fail(std::move(bound.error()));
  return collect_text_rows(*statement);
}

Result<std::vector<TransferEntry>> search_transfers(Database& db, const TransferSearch& search) {
  std::string sql =
      "SELECT filename, local_path, target_name, status, timestamp, size_bytes, error_message\n"
      "         FROM transfer_history\n"
      "         WHERE 1=1";
  std::vector<Bound> values;
  auto add = [&](std::string_view clause, std::string value) {
    sql += clause;
    values.emplace_back(std::move(value));
  };
  if (search.since) add(" AND timestamp >= ?", *search.since);
  if (search.date_from) add(" AND timestamp >= ?", *search.date_from);
  if (search.date_to) add(" AND timestamp <= ?", *search.date_to + " 23:59:59");
  if (search.status) add(" AND status = ?", *search.status);
  if (search.target) add(" AND target_name LIKE ?", like_pattern(*search.target));
  for (const std::string& word : search.words) add(" AND filename LIKE ?", like_pattern(word));
  sql += " ORDER BY timestamp DESC LIMIT ?";
  // Bound as given, with no default for 0: LIMIT 0 yields no rows.
  values.emplace_back(search.limit);

  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = bind_values(*statement, values); !bound) return fail(std::move(bound.error()));
  std::vector<TransferEntry> entries;
  for (;;) {
    auto step = statement->step();
    if (!step || *step == Step::Done) return entries;
    TransferEntry entry;
    // Same order as columns 0 to 4 of the SELECT; change both together.
    std::string* texts[] = {&entry.filename, &entry.local_path, &entry.target_name,
                            &entry.status, &entry.timestamp};
    bool readable = true;
    for (int column = 0; column < 5 && readable; ++column) {
      auto text = statement->column_utf8(column);
      if (text)
        *texts[column] = std::move(*text);
      else
        readable = false;
    }
    auto error = statement->column_optional_utf8(6);
    if (!readable || !error) continue;
    entry.error_message = std::move(*error);
    auto size = statement->column_int64(5);
    // The sign is checked before the cast, as -1 would turn into 18446744073709551615.
    entry.size_bytes = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
    entries.push_back(std::move(entry));
  }
}

}  // namespace vk
