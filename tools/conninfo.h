/*
 * Connection strings as PostgreSQL's tools take them in -d: a URI
 * (postgresql:// or postgres://user:password@host:port/dbname?key=value,
 * percent-encoded, IPv6 literals in brackets) or libpq's key=value form
 * (values in single quotes with \' and \\ escapes).  Parsing is pure text
 * work: no I/O, no environment, so tests and the fuzzer feed it directly.
 *
 * Only the keywords this host can carry into a configuration are taken;
 * application_name and fallback_application_name are accepted and
 * ignored, any other keyword is refused by name.  A later setting of a
 * keyword replaces an earlier one, as in libpq.
 */
#ifndef PGDUMP_CLI_CONNINFO_H
#define PGDUMP_CLI_CONNINFO_H

#include <string>
#include <vector>

struct conninfo_item {
    std::string key;   /* libpq's keyword: "host", "dbname", "sslmode", ... */
    std::string value; /* decoded */
};

struct conninfo {
    std::vector<conninfo_item> items; /* each keyword at most once, in first-seen order */
    std::string error;                /* why parsing failed */
};

/* True when -d's value is a connection string rather than a database
 * name: it starts with a URI prefix or holds an '=' (libpq's test). */
bool ci_is_conninfo(const std::string &text);
/* Parses either form into ci.  0, or -1 with ci.error saying what and
 * where; ci.items is then incomplete. */
int ci_parse(const std::string &text, conninfo &ci);
/* The value of a keyword, or null when it was not given. */
const std::string *ci_get(const conninfo &ci, const char *key);

#endif
