// A provider as data: what the session module needs to create a dataset and
// its provider. One engine (dataset.h, dataset_provider.h) reads every
// description; the catalogue holds one per provider of the session module.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote/data_packet.h"

namespace brevant {

// Provider options, a bit set.
enum TProviderOption : unsigned {
  poReadOnly = 1u << 0,          // every delta is refused
  poAllowCommandText = 1u << 1,  // a request may carry its own SQL text
  poUseQuoteChar = 1u << 2,      // generated statements quote table and column names
  poAutoRefresh = 1u << 3,       // no effect here
  poPropogateChanges = 1u << 4,  // no effect here
};

// How generated statements find the row they change.
enum class TUpdateMode { upWhereAll, upWhereChanged, upWhereKeyOnly };

// A field of the data packet as the description declares it.
struct DeclaredField {
  DeclaredField(std::string name, remote::FieldKind kind, int size = 0,
                unsigned flags = remote::kDefaultProviderFlags,
                std::optional<std::string> default_expression = std::nullopt)
      : name(std::move(name)),
        kind(kind),
        size(size),
        flags(flags),
        default_expression(std::move(default_expression)) {}

  std::string name;  // the column or alias of the select
  remote::FieldKind kind = remote::FieldKind::kString;
  int size = 0;  // characters of text; yields to the column's width when the dataset opens
  unsigned flags = remote::kDefaultProviderFlags;
  std::optional<std::string> default_expression;  // "TODAY", "now" or a number
};

struct ProviderDescription {
  std::string provider_name;         // "dspOrder"; its dataset is "dtOrder"
  std::string connection = "DBCon";  // "DBCon" or "DBCon2", with that connection's pair
  unsigned options = 0;              // TProviderOption bits
  TUpdateMode update_mode = TUpdateMode::upWhereAll;
  std::string select_sql;                          // empty: set at run time
  std::string insert_sql, update_sql, delete_sql;  // empty: generated when applying
  std::string update_table;                        // UpdateTableName
  std::string key_fields;                          // KeyFields, names separated by ";"
  bool unidirectional = false;                     // forward-only: keeps no rows
  bool take_database_defaults = true;  // column and domain defaults replace the field's own
  bool auto_rewrite_sqls = false;      // AutoReWriteSqls
  bool can_change_sqls = false;        // CanChangeSQLs
  std::vector<DeclaredField> fields;   // empty: whatever the select returns, default flags
  // An own update or delete that touches no row fails the row ("Record not
  // found or changed by another user") instead of counting as applied: for
  // statements whose WHERE holds a rule the client must hear about.
  bool own_changes_must_match = false;
  // A modified row that changes a key field fails before anything runs: the
  // own update finds its row by the key's new value, which would miss the row
  // or rewrite another one.
  bool key_changes_refused = false;

  // "dt" in place of "dsp": dspOrder -> dtOrder.
  std::string DataSetName() const { return "dt" + provider_name.substr(3); }
};

// Every provider of the session module, in the order they are published.
const std::vector<ProviderDescription>& ProviderCatalogue();

}  // namespace brevant
