#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Whether this run is driven over WebDriver; decided once, since the web view's
// automation flag can only be set when it is constructed.
bool automation_requested();
// Lets the automation session take the one existing web view as its browsing context, and
// gives the page a bare "echo" message handler to measure the bridge against.
void attach_automation(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* view, char const* name);

}
