// Creation of term databases and their demo data, for the brevant-termdb tool and for tests.
// Functions work on the calling thread with their own connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.h"

namespace termdb {

// The schema script (tables, views, triggers, role) that every term database has.
const char* SchemaSql();

// "QUARTZMEADOW" + two-digit year + term digit + ".fdb".
// Throws std::invalid_argument unless 0 <= year <= 99 and 0 <= term <= 9.
std::string TermFileName(int year, int term);

// Creates the database `database_name` (a path, or "host[/port]:path") with UTF8 as its
// character set and SQL dialect 3, attaching with `params` ("user_name=...", "password=..."),
// and runs the schema script on it. Throws db::Error; a file that exists is not touched.
void CreateTermDatabase(const std::string& database_name, const std::vector<std::string>& params);

struct DemoSize {
  int orders = 2000;
  int workstations_per_province = 8;
};

struct DemoCounts {
  std::int64_t orders = 0, payments = 0, money_auto = 0, deliveries = 0, workstations = 0,
               grants = 0, messages = 0;
};

// Fills an empty term database with realistic demo rows: operators with province grants (one
// province granted twice to one operator, one operator without grants), products,
// workstations with contract terms and addresses, orders in every state and type, payments,
// automatic money records, deliveries, stock movements, product details and attributes,
// announcements and text messages. Deterministic for a given size. All rows go in one
// transaction. Throws db::Error.
DemoCounts FillDemoData(db::Connection& connection, const DemoSize& size);

}  // namespace termdb
