// The end-to-end tests' hold on the real pages.
//
// The tests (and the release benchmarks) drive the built-in pages with a
// script of their own, named by KORVANE_E2E_SCRIPT and run in the top frame
// of every window after the page's markup is parsed. Debug builds read it;
// a release build only after allow_test_page_script(), which the application
// never calls.
//
// While such a script runs, the page may also ask for a picture of itself as
// WebKit draws it (the X screen of a virtual display does not always show a
// window that was made smaller):
//   await window.webkit.messageHandlers.korvaneE2e.postMessage({shot: "name.png"})
// writes the visible part of the page as a PNG file into the folder named by
// KORVANE_E2E_SHOTS and answers with the picture's size ("640x420").
#pragma once

#include <webkit2/webkit2.h>

namespace korvane::platform::gtk {

// Adds the test page script to a window's content manager when there is one
// to add; true when it was added.
bool add_test_page_script(WebKitUserContentManager* content);

// Answers the page's requests for pictures of itself, drawn from `view`
// (whose content manager `content` is). Only for a window that got the test
// page script.
void answer_test_shots(WebKitUserContentManager* content, WebKitWebView* view);

}  // namespace korvane::platform::gtk
