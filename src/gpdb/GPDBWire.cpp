/*
 * Builds the SQL text pieces and digests used for GPDB rows: quoting of text values, the
 * comma-separated value list of a row, and MD5-based validation and row digests.
 */
#include "ktvantor/gpdb/GPDBWire.hpp"

#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <openssl/crypto.h>

namespace ktv::gpdb {

// Doubles each single quote, so a'b becomes a''b; no surrounding quotes are added.
std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

namespace {

void appendText(std::string& out, std::string_view value) {
  out += '\'';
  out += quoted(value);
  out += "', ";
}

void appendNumber(std::string& out, std::optional<std::int64_t> value) {
  out += value ? std::to_string(*value) : std::string("NULL");
  out += ", ";
}

}  // namespace

// Column order is fixed: id, five texts, three numbers, meta64, url, two dates, username,
// password; a missing number or date is written as NULL.
std::string valuesText(const RowValues& row) {
  std::string out;
  out.reserve(row.meta64.size() + row.url.size() + 160);
  appendText(out, row.id);
  for (const auto& s : row.str) appendText(out, s);
  for (auto n : row.num) appendNumber(out, n);
  appendText(out, row.meta64);
  appendText(out, row.url);
  appendNumber(out, row.date0);
  appendNumber(out, row.date1);
  appendText(out, row.username);
  appendText(out, row.password);
  // Every value is followed by ", " and at least one value is always written, so cutting two
  // characters removes only the trailing separator.
  out.resize(out.size() - 2);
  return out;
}

// Returns the base64 of the MD5 of the payload followed by the secret.
std::string validation(std::string_view payload, std::string_view secret) {
  std::string text;
  text.reserve(payload.size() + secret.size());
  text.append(payload).append(secret);
  return base64Encode(digest(text, HashType::md5));
}

std::string rowDigest(std::string_view appId, std::string_view userId, const RowValues& row) {
  std::string text(appId);
  text.append(userId).append(valuesText(row));
  // Unlike validation, this returns the raw digest bytes without base64.
  return digest(text, HashType::md5);
}

// The size check comes first because CRYPTO_memcmp compares a fixed length; its running time does
// not depend on where the bytes differ.
bool digestsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ktv::gpdb
