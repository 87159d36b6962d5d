#pragma once

#include <QString>

#include <stdexcept>

// A failure of the board link that is not a failure of the port itself: a reply that came back
// short, an argument that does not fit its field, an operation with no open port. `what()` is
// the text a user sees.
class LinkError : public std::runtime_error {
  public:
    explicit LinkError(const QString& message) : std::runtime_error(message.toStdString()) {}
};
