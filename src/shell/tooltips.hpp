#pragma once
// A page's tooltip belongs to the control under the pointer. The engine finds that control again
// only when the pointer moves, so a tooltip would stay on screen after its control was removed or
// covered while the pointer stood still (a view change, an editor opening). While a view shows a
// tooltip, it is checked again against the page every quarter second.
#include <webkit2/webkit2.h>

namespace quibrelle::shell {

void keep_tooltips_with_their_controls(WebKitWebView* view);

}  // namespace quibrelle::shell
