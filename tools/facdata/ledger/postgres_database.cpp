// The shared backend: a PostgreSQL server that every station of a line writes to. Write
// transactions run at READ COMMITTED and lock the rows they go on to change (the chain's
// head, a tag's ranges) with SELECT ... FOR UPDATE, so that concurrent writers queue on
// them; one the server aborts to break a deadlock or a serialization conflict runs again,
// and one that lost its connection before committing (a server restart) runs again on a
// new connection.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <pqxx/pqxx>

#include "facdata/common/errors.h"
#include "facdata/ledger/backends.h"
#include "facdata/ledger/database.h"

namespace facdata::ledger {
namespace {

constexpr int kAttempts = 8;
constexpr int kFirstPauseMs = 5;
constexpr int kLongestPauseMs = 400;
// How long a station keeps trying to reach a server that went away (a restart takes a
// few seconds) before the transaction fails.
constexpr std::chrono::seconds kReconnectWindow {15};

// The server's words, without the line end libpq puts after them.
std::string SaidOf(const pqxx::failure &e)
{
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// "?" placeholders as the server numbers them: $1, $2, ...
std::string Numbered(std::string_view sql)
{
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?') {
            out += '$' + std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// The statements a connection has prepared: their SQL as given, and the name each is
// prepared under. A statement the connection has not seen is prepared when it first runs;
// a new connection starts with none.
struct Prepared {
    std::map<std::string, std::string, std::less<>> names;
};

// A ledger runs the same few statements for every batch; those of a batch's size (a list
// of placeholders) are many, so only the first few dozen kept are prepared, the rest
// parsed each time. Statements other than queries and changes (the schema's) are run as
// they come.
constexpr size_t kPreparedKept = 64;

bool Preparable(std::string_view sql)
{
    for (std::string_view verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE "}) {
        if (sql.starts_with(verb)) return true;
    }
    return false;
}

class PostgresSql final : public Sql {
public:
    PostgresSql(pqxx::transaction_base &tx, pqxx::connection &connection, Prepared &prepared)
        : tx_(tx), connection_(connection), prepared_(prepared)
    {}

    std::vector<Row> Query(std::string_view sql, const std::vector<Param> &params) override
    {
        pqxx::result result = Run(sql, params);
        std::vector<Row> rows;
        rows.reserve(result.size());
        for (const auto &found : result) {
            Row row;
            row.reserve(found.size());
            for (const auto &field : found) row.emplace_back(field.is_null() ? "" : field.c_str());
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void EachRow(std::string_view sql, const std::vector<Param> &params,
                 const std::function<void(RowView)> &each) override
    {
        pqxx::result result = Run(sql, params);
        std::vector<std::string_view> columns;
        for (const auto &found : result) {
            columns.clear();
            for (const auto &field : found) {
                columns.push_back(field.is_null() ? std::string_view() : std::string_view(field.c_str(), field.size()));
            }
            each(RowView(columns.data(), columns.size()));
        }
    }

    std::string_view ForUpdate() const override { return " FOR UPDATE"; }
    std::string_view TablesQuery() const override
    {
        return "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()";
    }

private:
    pqxx::result Run(std::string_view sql, const std::vector<Param> &params)
    {
        std::vector<std::string> texts;
        texts.reserve(params.size());
        for (const Param &param : params) {
            if (const auto *number = std::get_if<int64_t>(&param)) {
                texts.push_back(std::to_string(*number));
            } else {
                texts.push_back(std::get<std::string>(param));
            }
        }
        const std::string *name = NameOf(sql);
        pqxx::result result = name != nullptr
                                  ? tx_.exec_prepared(*name, pqxx::prepare::make_dynamic_params(texts))
                                  : tx_.exec_params(Numbered(sql), pqxx::prepare::make_dynamic_params(texts));
        return result;
    }

    // The name `sql` is prepared under, prepared now if it is new; nothing when it is run
    // unprepared.
    const std::string *NameOf(std::string_view sql)
    {
        auto found = prepared_.names.find(sql);
        if (found != prepared_.names.end()) return &found->second;
        if (!Preparable(sql) || prepared_.names.size() >= kPreparedKept) return nullptr;
        std::string name = "facdata_" + std::to_string(prepared_.names.size());
        connection_.prepare(name, Numbered(sql));
        return &prepared_.names.emplace(std::string(sql), std::move(name)).first->second;
    }

    pqxx::transaction_base &tx_;
    pqxx::connection &connection_;
    Prepared &prepared_;
};

// Whether the server ended the session rather than refused the statement: the connection
// is gone (class 08) or the server is shutting down (class 57P), and nothing of an
// uncommitted transaction was kept.
bool LostConnection(const pqxx::sql_error &e)
{
    const std::string &state = e.sqlstate();
    return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

std::string PercentEncoded(const std::string &text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// The URI libpq is given: `uri`, and `held` (the process's PGPASSWORD) as its parameter
// when it names none.
std::string ConnectionUri(const std::string &uri, const std::optional<std::string> &held)
{
    if (!held || HoldsPassword(uri)) return uri;
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "password=" + PercentEncoded(*held);
}

class PostgresDatabase final : public Database {
public:
    PostgresDatabase(const std::string &uri, const std::optional<std::string> &password)
        : uri_(uri), connect_(ConnectionUri(uri, password)), connection_(Connect())
    {}

    void Write(const std::function<void(Sql &)> &work) override { Run<pqxx::work>(work); }
    // One snapshot for the whole read: the chain's entries and its head must agree while
    // other stations append.
    void Read(const std::function<void(Sql &)> &work) override
    {
        Run<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>>(work);
    }
    std::string_view Backend() const override { return "postgresql"; }

private:
    std::unique_ptr<pqxx::connection> Connect()
    {
        try {
            return std::make_unique<pqxx::connection>(connect_);
        } catch (const pqxx::failure &e) {
            throw WithLinesOf("cannot reach the ledger's server: ", Said(e));
        }
    }

    // The server's or libpq's words, which may quote the URI or a part of it: its
    // password, and the one given it from PGPASSWORD, as "****".
    std::string Said(const pqxx::failure &e) const { return Redacted(Redacted(SaidOf(e), connect_), uri_); }

    template <typename Transaction>
    void Run(const std::function<void(Sql &)> &work)
    {
        std::minstd_rand jitter(std::random_device {}());
        int pause = kFirstPauseMs;
        std::optional<std::chrono::steady_clock::time_point> lostSince;
        for (int attempt = 1;; ++attempt) {
            try {
                if (!connection_) {
                    connection_ = std::make_unique<pqxx::connection>(connect_);
                    prepared_ = {};
                }
                Transaction tx(*connection_);
                PostgresSql sql(tx, *connection_, prepared_);
                work(sql);
                tx.commit();
                return;
            } catch (const pqxx::in_doubt_error &) {
                connection_.reset();
                throw Failure {
                    "the ledger's server lost the connection while committing: whether the entry was "
                    "kept is not known"};
            } catch (const pqxx::serialization_failure &) {
                if (attempt >= kAttempts) throw Failure {"the ledger's transaction lost every retry to other writers"};
            } catch (const pqxx::deadlock_detected &) {
                if (attempt >= kAttempts) throw Failure {"the ledger's transaction lost every retry to other writers"};
            } catch (const pqxx::broken_connection &e) {
                Lost(lostSince, Said(e));
            } catch (const pqxx::sql_error &e) {
                if (!LostConnection(e)) throw WithLinesOf("the ledger's server: ", Said(e));
                Lost(lostSince, Said(e));
            } catch (const pqxx::failure &e) {
                throw WithLinesOf("the ledger's server: ", Said(e));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause / 2 + jitter() % (pause / 2 + 1)));
            pause = std::min(pause * 2, kLongestPauseMs);
        }
    }

    // The connection is gone before the commit, so the server kept nothing of the
    // transaction: it runs again on a new connection, until the window has passed.
    void Lost(std::optional<std::chrono::steady_clock::time_point> &since, const std::string &why)
    {
        connection_.reset();
        auto now = std::chrono::steady_clock::now();
        if (!since) since = now;
        if (now - *since >= kReconnectWindow) {
            throw WithLinesOf("the ledger's server could not be reached again within " +
                                  std::to_string(kReconnectWindow.count()) + " s: ",
                              why);
        }
    }

    std::string uri_;
    std::string connect_;  // uri_, with the held password when it names none
    std::unique_ptr<pqxx::connection> connection_;
    Prepared prepared_;  // of connection_
};

}  // namespace

std::unique_ptr<Database> OpenPostgresServer(const std::string &uri, const std::optional<std::string> &password)
{
    return std::make_unique<PostgresDatabase>(uri, password);
}

}  // namespace facdata::ledger
