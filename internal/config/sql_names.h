// How table and column names are written into SQL text. Names come from an app's database (a
// scan) or its files, so any of them may be a reserved word or hold blanks, quotes, dashes or
// backquotes. SQLName writes a name bare when MariaDB reads it back as that same identifier and
// as a quoted identifier otherwise, so statements over ordinary names read as they always did.
// The reserved words live here and nowhere else.
//
// Thread-safety: pure functions over constant data.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace trevik::config {

// MariaDB's reserved words, upper case, in ascending byte order.
std::span<const std::string_view> ReservedWords();

// True when `word` is one of MariaDB's reserved words, in any letter case (ORDER, Key, desc).
bool IsReservedWord(std::string_view word);

// The name as a quoted MySQL identifier: enclosed in backquotes, an inner backquote doubled.
// Whatever the name holds, the result denotes exactly one table or column.
std::string QuoteIdentifier(std::string_view name);

// The name as it may stand in a statement: bare when it has the form [A-Za-z_][A-Za-z0-9_]*
// and is no reserved word, quoted (QuoteIdentifier) otherwise.
std::string SQLName(std::string_view name);

// True when `name` is a table or column name this system keeps from a database: 1 to 64
// characters of valid UTF-8 in the Basic Multilingual Plane, no control character, not ending
// in a blank (MariaDB's own limits, with control characters refused too, as they have no place
// in the files and log lines a name ends up in).
bool IsSQLName(std::string_view name);

// `sql` with every byte of its backquoted identifiers (the backquotes included) replaced by
// '\x01', the rest unchanged and at the same positions. Backquotes inside '...' or "..."
// literals open no identifier. Used to find keywords and :name parameters outside identifiers.
std::string MaskQuotedIdentifiers(std::string_view sql);

}  // namespace trevik::config
