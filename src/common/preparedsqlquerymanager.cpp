/*
 * Lends out cached statements, one per key, and prepares each on first use; the handle from get()
 * only points at the slot, so one key serves one user at a time.
 */
#include "common/preparedsqlquerymanager.h"

#include "common/asserts.h"

#include <sqlite3.h>

namespace FRW {

PreparedSqlQuery::PreparedSqlQuery(SqlQuery *query, bool ok)
    : _query(query)
    , _ok(ok)
{
}

PreparedSqlQuery::~PreparedSqlQuery()
{
    // A cached statement always goes back to the cache reset and unbound.
    _query->reset_and_clear_bindings();
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key, const QByteArray &sql, SqlDatabase &db)
{
    auto &query = _queries[key];
    // A slot once bound to a database cannot be used with another.
    ENFORCE(!query._sqldb || &db == query._sqldb);
    if (!query._stmt) {
        query._sqldb = &db;
        query._db = db.sqliteDb();
        return PreparedSqlQuery(&query, query.prepare(sql) == SQLITE_OK);
    }
    return PreparedSqlQuery(&query);
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key)
{
    auto &query = _queries[key];
    ENFORCE(query._stmt);
    return PreparedSqlQuery(&query);
}

}
