#pragma once
// Test builds only: lets a page script drive the shell's top-level windows as a user would.
// The page sends `await window.webkit.messageHandlers.quillmereWindows.postMessage(request)` and
// gets JSON text back:
//   {windows: true}                  -> [{title, width, height, uri}] of the visible windows with a web view
//   {click: {x, y}, window?: title}  -> true once a pointer click (motion, press, release of the
//                                       first button) at those CSS pixels of that window's view, by
//                                       default the sender's, is queued as input events
//   {evaluate: body, window: title}  -> the JSON of what the async function `body` returns in that view
//   {closeWindow: title}             -> true once that window is asked to close, as by its close button
// An unknown window or request is an error (the page's promise rejects).
#include <webkit2/webkit2.h>

namespace quillmere::e2e {

// Registers the handler on the view's content manager.
void installWindowDriver(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace quillmere::e2e
