#pragma once
// Helpers for tests that need real files or drive the real executable.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace testutil
{

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
	TempDir()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "cubeholm-XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		m_path = tmpl;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(m_path, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return m_path; }
	std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
	std::string m_path;
};

// A small file system of its own (tmpfs) mounted on a fresh directory in
// `parent`, for tests of full or read-only disks; unmounted when the object
// goes. mounted() is false where the test may not mount: skip then.
class SmallFs
{
public:
	SmallFs(const std::string &parent, unsigned size_kb) : m_path(parent + "/smallfs")
	{
		mkdir(m_path.c_str(), 0755);
		std::string options = "size=" + std::to_string(size_kb) + "k";
		m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
	}
	~SmallFs()
	{
		if (m_mounted)
			umount2(m_path.c_str(), MNT_DETACH);
	}
	SmallFs(const SmallFs &) = delete;
	SmallFs &operator=(const SmallFs &) = delete;

	bool mounted() const { return m_mounted; }
	const std::string &path() const { return m_path; }
	// A directory `name` on it, with `link` a symbolic link to it (a map
	// directory that lives on this small disk).
	void linkDirectory(const std::string &name, const std::string &link)
	{
		std::filesystem::create_directory(m_path + "/" + name);
		std::filesystem::create_directory_symlink(m_path + "/" + name, link);
	}
	// Grows (or shrinks, down to what is used) the file system.
	bool resize(unsigned size_kb)
	{
		std::string options = "size=" + std::to_string(size_kb) + "k";
		return mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
				options.c_str()) == 0;
	}
	// Fills what room is left with a file of its own; true when the disk
	// is full.
	bool fill()
	{
		int fd = ::open((m_path + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (fd < 0)
			return errno == ENOSPC;
		static const char zeros[4096] = {};
		while (::write(fd, zeros, sizeof(zeros)) > 0) {
		}
		bool full = errno == ENOSPC;
		::close(fd);
		return full;
	}
	bool makeReadOnly()
	{
		return mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
				nullptr) == 0;
	}

private:
	std::string m_path;
	bool m_mounted = false;
};

// An installation root in a temporary directory: bin/ holding the game
// executable, and data/ holding copies of the generated data files, so that
// a test can change them and the default map/ lands in the temporary
// directory. The game finds both beside its own directory, so tests run
// exe(), never the executable where it was built.
class GameRoot : public TempDir
{
public:
	GameRoot()
	{
		namespace fs = std::filesystem;
		fs::create_directory(*this / "bin");
		fs::copy(std::string(CUBEHOLM_SOURCE_DIR) + "/data", *this / "data",
				fs::copy_options::recursive);
		// A hard link costs nothing; a copy serves across file systems.
		std::error_code ec;
		fs::create_hard_link(CUBEHOLM_BUILT_EXE, exe(), ec);
		if (ec)
			fs::copy_file(CUBEHOLM_BUILT_EXE, exe());
	}
	std::string bin() const { return *this / "bin"; }
	std::string exe() const { return *this / "bin/cubeholm"; }
};

// Finds the end of the string where `needle` occurs, from `from`.
inline size_t find_after(const std::string &haystack, const std::string &needle, size_t from = 0)
{
	size_t at = haystack.find(needle, from);
	return at == std::string::npos ? at : at + needle.size();
}

// The game executable (or another program) running as a child process with
// pipes on its standard input and output. Waits in here use real time,
// since another process cannot be stepped by hand; every wait is bounded.
class Process
{
public:
	enum Input
	{
		INPUT_PIPE,   // a pipe that write() fills
		INPUT_CLOSED, // descriptor 0 closed, as some service managers start programs
	};

	// Starts argv[0] with the working directory cwd; extra_env entries
	// ("NAME=value") are added to this process's environment.
	Process(const std::vector<std::string> &argv, const std::string &cwd,
			const std::vector<std::string> &extra_env = {}, Input input = INPUT_PIPE)
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			throw std::runtime_error("pipe failed");
		m_pid = fork();
		if (m_pid < 0)
			throw std::runtime_error("fork failed");
		if (m_pid == 0) {
			if (input == INPUT_CLOSED)
				close(0);
			else
				dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(out[1], 2);
			close(in[0]);
			close(in[1]);
			close(out[0]);
			close(out[1]);
			if (chdir(cwd.c_str()) != 0)
				_exit(126);
			for (const std::string &e : extra_env)
				putenv(strdup(e.c_str()));
			std::vector<char *> args;
			for (const std::string &a : argv)
				args.push_back(strdup(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		m_in = in[1];
		m_out = out[0];
		fcntl(m_out, F_SETFL, O_NONBLOCK);
		signal(SIGPIPE, SIG_IGN);
	}

	~Process()
	{
		closeInput();
		if (m_pid > 0 && !m_exited) {
			kill(m_pid, SIGKILL);
			waitpid(m_pid, nullptr, 0);
		}
		if (m_out >= 0)
			close(m_out);
	}

	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	pid_t pid() const { return m_pid; }

	void write(const std::string &text)
	{
		size_t done = 0;
		while (done < text.size()) {
			ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
			if (n <= 0)
				return;
			done += n;
		}
	}

	void closeInput()
	{
		if (m_in >= 0)
			close(m_in);
		m_in = -1;
	}

	// Everything the process has written so far.
	const std::string &output()
	{
		pump(0);
		return m_output;
	}

	// Waits until the output contains `needle` after position `from`.
	bool waitFor(const std::string &needle, double timeout_s, size_t from = 0)
	{
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::milliseconds((long)(timeout_s * 1000));
		while (m_output.find(needle, from) == std::string::npos) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					deadline - std::chrono::steady_clock::now()).count();
			if (left <= 0 || !pump((int)std::min<long>(left, 100)))
				return m_output.find(needle, from) != std::string::npos;
		}
		return true;
	}

	// Waits for the process to end. Returns its wait status, or -1 when it
	// is still running after the timeout.
	int wait(double timeout_s)
	{
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::milliseconds((long)(timeout_s * 1000));
		while (!m_exited) {
			pump(0);
			int status = 0;
			pid_t r = waitpid(m_pid, &status, WNOHANG);
			if (r == m_pid) {
				m_exited = true;
				m_status = status;
				break;
			}
			if (std::chrono::steady_clock::now() >= deadline)
				return -1;
			pump(20);
		}
		pump(0);
		return m_status;
	}

	void sendSignal(int sig) { kill(m_pid, sig); }

private:
	// Reads what is available, waiting up to timeout_ms for the first byte.
	// Returns false once the output has been closed.
	bool pump(int timeout_ms)
	{
		if (m_out < 0)
			return false;
		pollfd p = {m_out, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return true;
		char buf[4096];
		for (;;) {
			ssize_t n = read(m_out, buf, sizeof(buf));
			if (n > 0) {
				m_output.append(buf, n);
				continue;
			}
			if (n == 0) {
				close(m_out);
				m_out = -1;
				return false;
			}
			return true;
		}
	}

	pid_t m_pid = -1;
	int m_in = -1;
	int m_out = -1;
	bool m_exited = false;
	int m_status = 0;
	std::string m_output;
};

// Runs the game from root's bin/ with the whole of `input` on its standard
// input, and waits for it to end.
struct RunResult
{
	int status = -1; // wait status, -1 if it had to be killed
	std::string output;
};

inline RunResult run_game(const GameRoot &root, const std::string &input,
		double timeout_s = 30, const std::vector<std::string> &extra_env = {})
{
	Process p({root.exe()}, root.bin(), extra_env);
	p.write(input);
	p.closeInput();
	RunResult r;
	r.status = p.wait(timeout_s);
	r.output = p.output();
	return r;
}

inline bool exited_with(int status, int code)
{
	return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A log sink that other threads (a server's, a client's) may write while
// the test reads it.
class LockedLog : public std::streambuf
{
public:
	bool contains(const std::string &text)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_text.find(text) != std::string::npos;
	}
	// The last line that holds the text, without its end; empty when none.
	std::string lastLineWith(const std::string &text)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		size_t at = m_text.rfind(text);
		if (at == std::string::npos)
			return "";
		size_t begin = m_text.rfind('\n', at);
		begin = begin == std::string::npos ? 0 : begin + 1;
		return m_text.substr(begin, m_text.find('\n', at) - begin);
	}
	size_t count(const std::string &text)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		size_t n = 0;
		for (size_t at = m_text.find(text); at != std::string::npos; at = m_text.find(text, at + 1))
			n++;
		return n;
	}

protected:
	int_type overflow(int_type c) override
	{
		if (c != traits_type::eof()) {
			std::lock_guard<std::mutex> lock(m_mutex);
			m_text.push_back((char)c);
		}
		return c;
	}
	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_text.append(s, n);
		return n;
	}

private:
	std::mutex m_mutex;
	std::string m_text;
};

// A UDP port that was free a moment ago, for a program that must be told
// its port in advance (the hosted game connects to the port it serves on).
inline u_int16_t free_udp_port()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	u_int16_t port = 0;
	if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof(a)) == 0 &&
			getsockname(fd, (sockaddr *)&a, &len) == 0)
		port = ntohs(a.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

} // namespace testutil
