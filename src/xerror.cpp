/*
 * Formats each X error event as one log line, then returns to Xlib so that it carries on.
 */
#include "xerror.h"

#include "debug.h"

#include <X11/Xlib.h>

#include <iostream>

namespace
{

int log_x_error(Display *display, XErrorEvent *event)
{
	char text[256] = "";
	XGetErrorText(display, event->error_code, text, sizeof(text));
	std::cout << log_prefix() << "WARNING: X error: " << text
			<< " (request " << (int)event->request_code << "."
			<< (int)event->minor_code << ")" << std::endl;
	// Xlib ignores this value; what matters is returning at all.
	return 0;
}

} // namespace

void install_x_error_handler()
{
	XSetErrorHandler(log_x_error);
}
