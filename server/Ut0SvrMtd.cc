// Session module and its server method table.
#include "server/Ut0SvrMtd.h"

#include <algorithm>

#include "db/error.h"
#include "remote/metrics.h"
#include "server/Ut0SvrCtn.h"

namespace {

using nlohmann::json;

// UTF-8 to UTF-16 code units; the JSON layer has already checked the UTF-8.
std::u16string ToUtf16(const std::string& s) {
  // The lead byte alone sets the sequence length and continuation bytes are not checked again,
  // since the JSON layer checked the UTF-8 before. Reserving s.size() units is always enough: each
  // byte yields at most one unit, and four bytes yield two.
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits. The i + k bound keeps a sequence cut short at the end
    // of the text from reading past it. Example: E5 AD A6 goes 0x5, then 0x16D, then 0x5B66.
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // A code point above the basic plane becomes a surrogate pair. For U+1F600, subtracting
    // 0x10000 leaves 0xF600, which gives 0xD800 + 0x3D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Picks the shortest form from one to four bytes using the thresholds 0x80, 0x800 and 0x10000.
// ToUtf8 passes values up to 0x10FFFF only, because its largest pair gives 0x10000 + (0x3FF << 10)
// + 0x3FF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  // This is a lower bound only: units below 0x80 take one byte each and the others take two or
  // three bytes, so the string may still grow.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    // A high surrogate counts as a pair only when a low one follows it. In the reversed text of a
    // pair the low half comes first, so both halves fall through to the U+FFFD branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// The table's invokers receive the module made by ClassInfo's create factory, which is a
// TServerMethods1, so this static downcast matches the object's real type.
TServerMethods1& Self(remote::SessionModule& m) { return static_cast<TServerMethods1&>(m); }

}  // namespace

// ea is built on DBCon with the three event names and a hand-off that queues each notification on
// the main thread through the container.
TServerMethods1::TServerMethods1()
    : ea(connections_.DBCon(), {"new_announce", "SMS_Rev", "SMS_Send"},
         [](std::function<void()> task) {
           // ServerContainer1 is read anew for each notification. With no container the hand-off
           // returns false and queues nothing; otherwise it returns whatever Synchronize answers.
           return ServerContainer1 && ServerContainer1->Synchronize(std::move(task));
         }) {
  ea.OnEventAlert = [this](db::EventAlerter& Sender, const std::string& EventName, int EventCount) {
    eaEventAlert(Sender, EventName, EventCount);
  };
  // Each catalogue entry gets one dataset and one provider. The dataset is bound to the connection
  // named by the description and to that connection's read and update transactions. The provider
  // wraps the dataset just pushed and is published under the description's provider name, which is
  // how FindProvider in CDSApplyUpdates reaches it. unique_ptr keeps each dataset at a fixed
  // address while the vectors grow.
  for (const brevant::ProviderDescription& d : brevant::ProviderCatalogue()) {
    db::Connection& connection = connections_.Connection(d.connection);
    datasets_.push_back(
        std::make_unique<brevant::TDataSet>(d, connection, connections_.ReadTransaction(connection),
                                            connections_.UpdateTransaction(connection)));
    providers_.push_back(std::make_unique<brevant::TDataSetProvider>(*datasets_.back()));
    PublishProvider(d.provider_name, providers_.back().get());
  }
  // Attached term databases, for the metrics.
  for (db::Connection* c : {&connections_.DBCon(), &connections_.DBCon2()}) {
    // Both connections adjust one shared gauge: it goes up on open and down on closing, but only
    // when metrics are enabled.
    c->OnOpened([](db::Connection&) {
      if (auto* m = remote::Metrics::IfEnabled()) ++m->databases_attached;
    });
    c->OnClosing([](db::Connection&) {
      if (auto* m = remote::Metrics::IfEnabled()) --m->databases_attached;
    });
  }
}

// Does a linear search comparing names ignoring case, and returns the first match.
brevant::TDataSet* TServerMethods1::FindDataSet(std::string_view name) {
  for (auto& d : datasets_)
    if (remote::EqualsIgnoreCase(d->Name(), name)) return d.get();
  return nullptr;
}

void TServerMethods1::SetSQL(const std::string& AdtName, const std::string& ASQL,
                             const std::string& AKeyFields, const std::string& AUpdateTableName) {
  brevant::TDataSet* dataset = FindDataSet(AdtName);
  if (!dataset) return;
  dataset->SetSelectSQL(ASQL);
  dataset->SetKeyFields(AKeyFields);
  dataset->SetUpdateTableName(AUpdateTableName);
}

std::string TServerMethods1::CDSApplyUpdates(remote::JsonView vDeltaArray,
                                             remote::JsonView vProviderArray) {
  // Start sits outside the try, so only a failed start reaches the caller. Every later throw lands
  // in the catch below, which rolls back.
  db::TransactionSlot& trWrite = connections_.trWrite();
  trWrite.Start();
  enum class Outcome { kAsSent, kApplied, kRejected };
  std::vector<remote::JsonView> deltas =
      vDeltaArray.is_array() ? vDeltaArray.Elements() : std::vector<remote::JsonView>();
  // Every delta starts as kAsSent. So when the arrays do not match, or after a rejection stops the
  // loop, the remaining deltas go back unchanged.
  std::vector<Outcome> outcome(deltas.size(), Outcome::kAsSent);
  std::string rejected;  // the apply answer of the provider that rejected rows
  try {
    if (!vDeltaArray.is_array() || !vProviderArray.is_array())
      throw std::invalid_argument("the delta and provider arrays do not match");
    std::vector<remote::JsonView> names = vProviderArray.Elements();
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      if (i >= names.size() || !names[i].is_string())
        throw std::invalid_argument("the delta and provider arrays do not match");
      if (deltas[i].is_null()) continue;
      remote::Provider* provider = FindProvider(names[i].AsString());
      if (!provider) throw std::invalid_argument("no provider of that name");
      remote::Delta delta = remote::DeltaFromJson(deltas[i]);
      remote::ApplyResult result = provider->Apply(delta, 0);
      if (result.error_count == 0) {
        outcome[i] = Outcome::kApplied;
        continue;
      }
      outcome[i] = Outcome::kRejected;
      // The rejecting provider's answer is kept in rejected. The throw then rolls back the whole
      // transaction, including the work of providers applied before it.
      remote::JsonWriter w(rejected);
      remote::WriteApplyResult(w, result, delta.fields);
      throw std::runtime_error("a row was rejected");
    }
    // When the transaction ended during the applies, this takes the rollback path instead of
    // committing.
    if (!trWrite.Active()) throw std::runtime_error("the update transaction ended");
    trWrite.Commit();
  } catch (const std::exception&) {
    trWrite.Rollback();
  }
  std::string out;
  remote::JsonWriter w(out);
  // A delta argument that is not an array goes back exactly as it was sent.
  if (!vDeltaArray.is_array()) {
    remote::WriteView(w, vDeltaArray);
    return out;
  }
  w.StartArray();
  // Example: with three deltas where the second is rejected, the result is [null, <apply answer>,
  // <third delta as sent>].
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (outcome[i] == Outcome::kApplied)
      w.Null();
    else if (outcome[i] == Outcome::kRejected)
      w.Raw(rejected);
    else
      remote::WriteView(w, deltas[i]);
  }
  w.EndArray();
  return out;
}

void TServerMethods1::SetConditions(const std::string& AdtName, const std::string& ACondition,
                                    const std::string& AOrderBy) {
  if (brevant::TDataSet* dataset = FindDataSet(AdtName))
    dataset->SetConditions(ACondition, AOrderBy);
}

TServerMethods1::~TServerMethods1() { DSServerModuleDestroy(); }

std::string TServerMethods1::EchoString(std::string Value) { return Value; }

// Reverses UTF-16 units, not bytes: "ab学" becomes the units 0x61, 0x62, 0x5B66, which reversed
// give "学ba". Reversing the bytes instead would break the three-byte character.
std::string TServerMethods1::ReverseString(const std::string& Value) {
  std::u16string units = ToUtf16(Value);
  std::reverse(units.begin(), units.end());
  return ToUtf8(units);
}

void TServerMethods1::SetDB(const std::string& ADBCon, const std::string& ADBName) {
  db::Connection& connection = connections_.Connection(ADBCon);
  auto chosen = [&] {
    // The slot is chosen by the identity of the resolved connection. Any connection other than
    // DBCon records into dbcon2_term_. The lock is needed because Describe reads these fields from
    // other threads.
    std::lock_guard<std::mutex> lock(client_id_mu_);
    (&connection == &connections_.DBCon() ? dbcon_term_ : dbcon2_term_) = ADBName;
  };
  // Only a db::Error records the term before rethrowing. Any other exception leaves the earlier
  // term in place.
  try {
    connections_.SetDB(ADBCon, ADBName);
  } catch (const db::Error&) {
    chosen();  // chosen even when opening failed: the next request tries again
    throw;
  }
  chosen();
}

nlohmann::json TServerMethods1::Describe() const {
  std::lock_guard<std::mutex> lock(client_id_mu_);
  // An empty term shows as JSON null rather than "". Example:
  // {"clientId":"x","DBCon":null,"DBCon2":"2014-2015学年第2学期"}.
  auto term = [](const std::string& t) { return t.empty() ? nlohmann::json() : nlohmann::json(t); };
  return {{"clientId", FClientId}, {"DBCon", term(dbcon_term_)}, {"DBCon2", term(dbcon2_term_)}};
}

void TServerMethods1::SetDBClose(const std::string& ADBCon) { connections_.SetDBClose(ADBCon); }

nlohmann::json TServerMethods1::GetDBList() { return connections_.GetDBList(); }

std::string TServerMethods1::GetServerTime() { return connections_.GetServerTime().ToString(); }

void TServerMethods1::SetClientId(const std::string& AClientId) {
  std::lock_guard<std::mutex> lock(client_id_mu_);
  FClientId = AClientId;
}

std::string TServerMethods1::ClientId() const {
  std::lock_guard<std::mutex> lock(client_id_mu_);
  return FClientId;
}

bool TServerMethods1::GetDataSet(const std::string&, const std::string&) { return false; }

void TServerMethods1::DSServerModuleDestroy() { connections_.CloseAll(); }

void TServerMethods1::eaEventAlert(db::EventAlerter&, const std::string& EventName,
                                   int EventCount) {
  // This runs on the main thread. The check covers a notification that arrives when no container
  // is set.
  if (!ServerContainer1) return;
  // ClientId() takes the lock, because the session thread may be calling SetClientId at the same
  // time.
  ServerContainer1->DSServer1.BroadcastMessage(EventName, ClientId(), json(EventCount), 1);
}

const remote::ServerClassInfo& TServerMethods1::ClassInfo() {
  using remote::ValueKind;
  // The table is a function-local static built by a lambda. The first call builds it (C++ makes
  // that initialisation thread-safe), and every later call returns the same object.
  static const remote::ServerClassInfo info = [] {
    remote::ServerClassInfo c;
    c.name = "TServerMethods1";
    c.create = [] { return std::make_unique<TServerMethods1>(); };
    // Each entry gives the method name, its typed parameters, the result kind, and an invoker that
    // casts the module and reads arguments by position. Methods returning nothing answer JSON
    // null. The test looks up "reversestring" in lower case.
    c.methods = {
        {"EchoString",
         {{"Value", ValueKind::kString}},
         ValueKind::kString,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           return json(Self(m).EchoString(a.String(0)));
         }},
        {"ReverseString",
         {{"Value", ValueKind::kString}},
         ValueKind::kString,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           return json(Self(m).ReverseString(a.String(0)));
         }},
        {"GetServerTime",
         {},
         ValueKind::kDateTime,
         [](remote::SessionModule& m, remote::MethodCall&) {
           return json(Self(m).GetServerTime());
         }},
        {"GetDBList",
         {},
         ValueKind::kJsonArray,
         [](remote::SessionModule& m, remote::MethodCall&) { return Self(m).GetDBList(); }},
        {"SetDB",
         {{"ADBCon", ValueKind::kString}, {"ADBName", ValueKind::kString}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           Self(m).SetDB(a.String(0), a.String(1));
           return json();
         }},
        {"SetDBClose",
         {{"ADBCon", ValueKind::kString}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           Self(m).SetDBClose(a.String(0));
           return json();
         }},
        {"SetSQL",
         {{"AdtName", ValueKind::kString},
          {"ASQL", ValueKind::kString},
          {"AKeyFields", ValueKind::kString},
          {"AUpdateTableName", ValueKind::kString}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           Self(m).SetSQL(a.String(0), a.String(1), a.String(2), a.String(3));
           return json();
         }},
        {"SetConditions",
         {{"AdtName", ValueKind::kString},
          {"ACondition", ValueKind::kString},
          {"AOrderBy", ValueKind::kString}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           Self(m).SetConditions(a.String(0), a.String(1), a.String(2));
           return json();
         }},
        {"SetClientId",
         {{"AClientId", ValueKind::kString}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           Self(m).SetClientId(a.String(0));
           return json();
         }},
        {"CDSApplyUpdates",
         {{"vDeltaArray", ValueKind::kVariant, true}, {"vProviderArray", ValueKind::kVariant}},
         ValueKind::kNone,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           // The extra true on vDeltaArray pairs with this SetByRefText(0, ...): the result text
           // goes back through argument 0, while the call itself answers null.
           a.SetByRefText(0, Self(m).CDSApplyUpdates(a.args[0], a.args[1]));
           return json();
         }},
        {"GetDataSet",
         {{"ADBCon", ValueKind::kString}, {"ADBName", ValueKind::kString}},
         ValueKind::kBoolean,
         [](remote::SessionModule& m, remote::MethodCall& a) {
           return json(Self(m).GetDataSet(a.String(0), a.String(1)));
         }},
    };
    return c;
  }();
  return info;
}
