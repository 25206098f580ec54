#pragma once
// The maker's web link, which both windows show: opening it and the hand
// cursor over it.
#include "platform/window/Afx.h"

// Opens the maker's web address with the desktop's default program.
void OpenMakersAddress(afx::WindowSystem& windowSystem);

// Shows `linkCursor` when the window under the mouse is a static control
// (only statics that notify, the link labels, take the mouse). Returns
// whether it did; otherwise the caller passes the message on.
bool ShowLinkCursorOver(afx::WindowSystem& windowSystem, afx::CWnd* window, afx::HCURSOR linkCursor);
