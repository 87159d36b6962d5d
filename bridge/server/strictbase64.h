#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

// A "file_data" text that is not Base64; what() is the description.
class Base64Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes standard Base64 (RFC 4648: "+", "/", "=" padding). Characters outside that alphabet
// are skipped first; what is left must be a whole number of 4-character groups with padding
// only at the end of the last one, else Base64Error.
QByteArray decodeBase64Strict(const QString& text);
