#pragma once
// A server in a process of its own, as an operator runs it, for the
// benchmarks that drive it from this one: what it costs (processor time,
// memory) is then its own, not mixed with the clients'.

#include "realtime.h"
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

// Processor seconds a process has used, user and system.
inline double process_cpu_seconds(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(f, line);
	// The fields after the command name, which is in parentheses.
	std::istringstream rest(line.substr(line.rfind(')') + 2));
	std::string field;
	double ticks = 0;
	for (int i = 3; i <= 15 && rest >> field; i++)
		if (i >= 14)
			ticks += std::stod(field);
	return ticks / (double)sysconf(_SC_CLK_TCK);
}

// A server over a map directory in a child process made by fork, stepped
// with the real time that passes, as the dedicated road steps it. It
// reports its port through a pipe and ends, saving its world as a server
// does, when the parent closes the other pipe.
class ServerProcess
{
public:
	explicit ServerProcess(const std::string &mapdir)
	{
		int port_pipe[2], stop_pipe[2];
		if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0)
			throw std::runtime_error("pipe");
		m_pid = fork();
		if (m_pid < 0)
			throw std::runtime_error("fork");
		if (m_pid == 0) {
			// Never outlive the benchmark, however it ends.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			close(port_pipe[0]);
			close(stop_pipe[1]);
			serve(mapdir, port_pipe[1], stop_pipe[0]);
			_exit(0);
		}
		close(port_pipe[1]);
		close(stop_pipe[0]);
		m_stop_fd = stop_pipe[1];
		bool started = read(port_pipe[0], &m_port, sizeof(m_port)) == (ssize_t)sizeof(m_port);
		close(port_pipe[0]);
		if (!started)
			throw std::runtime_error("the server process did not start");
	}
	~ServerProcess()
	{
		close(m_stop_fd);
		waitpid(m_pid, nullptr, 0);
	}
	ServerProcess(const ServerProcess &) = delete;
	ServerProcess &operator=(const ServerProcess &) = delete;

	u16 port() const { return m_port; }

	// Processor seconds the server process has used, user and system.
	double cpuSeconds() const { return process_cpu_seconds(m_pid); }

	// The server process's resident memory now, and the most it has had,
	// bytes.
	u64 rssBytes() const { return statusKilobytes("VmRSS:") * 1024; }
	u64 peakRssBytes() const { return statusKilobytes("VmHWM:") * 1024; }

private:
	u64 statusKilobytes(const std::string &field) const
	{
		std::ifstream f("/proc/" + std::to_string(m_pid) + "/status");
		for (std::string line; std::getline(f, line);) {
			if (line.compare(0, field.size(), field) == 0)
				return std::stoull(line.substr(field.size()));
		}
		return 0;
	}

	static void serve(const std::string &mapdir, int port_fd, int stop_fd)
	{
		Server server(mapdir);
		server.start(0);
		u16 port = server.getPort();
		if (write(port_fd, &port, sizeof(port)) != (ssize_t)sizeof(port))
			_exit(1);
		close(port_fd);
		RealTimeSteps time;
		pollfd stop = {stop_fd, POLLIN, 0};
		// The stop pipe reads as ready once the parent closed it.
		while (poll(&stop, 1, 10) == 0)
			server.step(time.take());
	}

	pid_t m_pid = -1;
	int m_stop_fd = -1;
	u16 m_port = 0;
};

// The game's executable as a dedicated server in a child process, its
// console going to a file, from which the port it bound is read.
class ServerExecutable
{
public:
	ServerExecutable(const std::string &exe, const std::string &mapdir, const std::string &log)
	{
		m_pid = fork();
		if (m_pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			execl(exe.c_str(), exe.c_str(), "--server", "--port", "0", "--map", mapdir.c_str(),
					(char *)nullptr);
			_exit(127);
		}
		const std::string started = "Server started on port ";
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
			std::ifstream f(log);
			for (std::string line; std::getline(f, line);) {
				size_t at = line.find(started);
				if (at != std::string::npos)
					m_port = (u16)std::stoi(line.substr(at + started.size()));
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	~ServerExecutable()
	{
		kill(m_pid, SIGTERM);
		waitpid(m_pid, nullptr, 0);
	}
	u16 port() const { return m_port; }
	pid_t pid() const { return m_pid; }
	double cpuSeconds() const { return process_cpu_seconds(m_pid); }

private:
	pid_t m_pid = -1;
	u16 m_port = 0;
};

} // namespace
