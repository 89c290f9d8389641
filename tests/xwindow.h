#pragma once
// A real window on a virtual display, for the end-to-end tests of the game's
// window and for tools that drive the game from outside as a user would:
// an Xvfb server, and a watcher that finds the game's window, sends it
// keys, pointer moves and clicks, and reads back what it shows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace testutil
{

// What a window showed: 0xRRGGBB per pixel, row by row.
struct Screenshot
{
	int width = 0, height = 0;
	std::vector<unsigned long> pixels;

	bool empty() const { return pixels.empty(); }
	unsigned long at(int x, int y) const { return pixels[(size_t)y * width + x]; }
	// Whether every channel of the pixel is at least `least`.
	bool brightAt(int x, int y, unsigned least = 240) const
	{
		unsigned long p = at(x, y);
		return (p >> 16 & 0xff) >= least && (p >> 8 & 0xff) >= least && (p & 0xff) >= least;
	}
	// How many pixels of the rectangle (right and bottom exclusive) are bright.
	int brightIn(int left, int top, int right, int bottom, unsigned least = 240) const
	{
		int n = 0;
		for (int y = top; y < bottom; y++)
			for (int x = left; x < right; x++)
				n += brightAt(x, y, least) ? 1 : 0;
		return n;
	}
};

// A virtual X display for tests that open real windows. The server picks a
// free display number itself.
class Xvfb
{
public:
	Xvfb()
	{
		int fds[2];
		if (pipe(fds) != 0)
			throw std::runtime_error("pipe failed");
		m_pid = fork();
		if (m_pid == 0) {
			close(fds[0]);
			int devnull = open("/dev/null", O_RDWR);
			dup2(devnull, 0);
			dup2(devnull, 1);
			dup2(devnull, 2);
			std::string fd = std::to_string(fds[1]);
			// No reset when the last client leaves: a connection made
			// meanwhile would be refused.
			execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
					"-nolisten", "tcp", "-noreset", (char *)nullptr);
			_exit(127);
		}
		close(fds[1]);
		std::string number;
		char c;
		// Xvfb writes the display number and a newline once it is ready.
		while (read(fds[0], &c, 1) == 1 && c != '\n')
			number += c;
		close(fds[0]);
		if (!number.empty())
			m_display = ":" + number;
	}
	~Xvfb()
	{
		if (m_pid > 0) {
			kill(m_pid, SIGTERM);
			waitpid(m_pid, nullptr, 0);
		}
	}
	Xvfb(const Xvfb &) = delete;
	Xvfb &operator=(const Xvfb &) = delete;

	// ":N", or empty when the server could not be started.
	const std::string &display() const { return m_display; }

private:
	pid_t m_pid = -1;
	std::string m_display;
};

// Watches the display's root window for new top-level windows.
class WindowWatcher
{
public:
	explicit WindowWatcher(const std::string &display)
	{
		m_display = XOpenDisplay(display.c_str());
		if (m_display != nullptr) {
			XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
			XSync(m_display, False);
		}
	}
	~WindowWatcher()
	{
		if (m_display != nullptr)
			XCloseDisplay(m_display);
	}
	bool ok() const { return m_display != nullptr; }

	// A window of the size that was created and mapped since construction,
	// or 0. What earlier calls read is kept, so that a window created before
	// one call and mapped before the next is found all the same.
	Window findMappedWindow(int width, int height)
	{
		while (XPending(m_display) > 0) {
			XEvent e;
			XNextEvent(m_display, &e);
			if (e.type == CreateNotify)
				m_sized.insert({e.xcreatewindow.window, e.xcreatewindow.width, e.xcreatewindow.height});
			if (e.type == ConfigureNotify)
				m_sized.insert({e.xconfigure.window, e.xconfigure.width, e.xconfigure.height});
			if (e.type == MapNotify)
				m_mapped.insert(e.xmap.window);
		}
		for (Window w : m_mapped)
			if (m_sized.count({w, width, height}))
				return w;
		return 0;
	}

	// Presses and releases a key in the window, as the keyboard would.
	void pressKey(Window w, KeySym key)
	{
		holdKey(w, key, true);
		holdKey(w, key, false);
	}

	// Presses (down) or releases a key in the window: a key pressed and not
	// released is held.
	void holdKey(Window w, KeySym key, bool down)
	{
		XKeyEvent e = {};
		e.display = m_display;
		e.window = w;
		e.root = DefaultRootWindow(m_display);
		e.same_screen = True;
		e.keycode = XKeysymToKeycode(m_display, key);
		e.type = down ? KeyPress : KeyRelease;
		XSendEvent(m_display, w, True, down ? KeyPressMask : KeyReleaseMask, (XEvent *)&e);
		XFlush(m_display);
	}

	// Gives the window the keyboard focus, as a window manager would.
	void focus(Window w)
	{
		XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
		XFlush(m_display);
	}

	// Moves the pointer to (x, y) of the screen, for a window that is not
	// there yet.
	void movePointerOnScreen(int x, int y)
	{
		XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
		XFlush(m_display);
	}

	// Moves the pointer to (x, y) of the window.
	void movePointer(Window w, int x, int y)
	{
		XWarpPointer(m_display, None, w, 0, 0, 0, 0, x, y);
		XFlush(m_display);
	}

	// Where the pointer is in the window.
	std::pair<int, int> pointer(Window w)
	{
		Window root, child;
		int rx, ry, x = -1, y = -1;
		unsigned int mask;
		XQueryPointer(m_display, w, &root, &child, &rx, &ry, &x, &y, &mask);
		return {x, y};
	}

	// Presses and releases a mouse button over (x, y) of the window.
	void click(Window w, unsigned int button, int x, int y)
	{
		XButtonEvent e = {};
		e.display = m_display;
		e.window = w;
		e.root = DefaultRootWindow(m_display);
		e.same_screen = True;
		e.button = button;
		e.x = x;
		e.y = y;
		e.type = ButtonPress;
		XSendEvent(m_display, w, True, ButtonPressMask, (XEvent *)&e);
		e.type = ButtonRelease;
		XSendEvent(m_display, w, True, ButtonReleaseMask, (XEvent *)&e);
		XFlush(m_display);
	}

	// What the window shows now; empty when it cannot be read (not mapped,
	// or gone).
	Screenshot grab(Window w)
	{
		Screenshot shot;
		// A window that goes meanwhile is an X error, which by default ends
		// the process: here it is an empty shot.
		XSync(m_display, False);
		int (*previous)(Display *, XErrorEvent *) =
				XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
		XWindowAttributes a;
		XImage *image = nullptr;
		if (XGetWindowAttributes(m_display, w, &a) != 0 && a.map_state == IsViewable)
			image = XGetImage(m_display, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
		XSync(m_display, False);
		XSetErrorHandler(previous);
		if (image == nullptr)
			return shot;
		auto channel = [](unsigned long pixel, unsigned long mask) {
			if (mask == 0)
				return 0ul;
			while ((mask & 1) == 0) {
				mask >>= 1;
				pixel >>= 1;
			}
			return (pixel & mask) * 255 / mask;
		};
		shot.width = a.width;
		shot.height = a.height;
		shot.pixels.reserve((size_t)a.width * a.height);
		for (int y = 0; y < a.height; y++) {
			for (int x = 0; x < a.width; x++) {
				unsigned long p = XGetPixel(image, x, y);
				shot.pixels.push_back(channel(p, image->red_mask) << 16 |
						channel(p, image->green_mask) << 8 | channel(p, image->blue_mask));
			}
		}
		XDestroyImage(image);
		return shot;
	}

private:
	Display *m_display = nullptr;
	// What the events read so far say: every size each window had, and the
	// windows that were mapped.
	std::set<std::tuple<Window, int, int>> m_sized;
	std::set<Window> m_mapped;
};

} // namespace testutil
