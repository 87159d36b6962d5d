/*
 * Passes status text to the current client, or drops it without one.
 */
#include "streamclient.h"

#include "bridge/server/wsconnection.h"

void StreamClient::send_status(const QString& text) const {
    if (ws_stream) ws_stream->sendText(text);
}
