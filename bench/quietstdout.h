#pragma once
// Standard output silenced for as long as the object lives: the map's
// progress lines would drown a benchmark's results.

#include <fstream>
#include <iostream>

class QuietStdout
{
public:
	QuietStdout() : m_old(std::cout.rdbuf(m_null.rdbuf())) {}
	~QuietStdout() { std::cout.rdbuf(m_old); }
	QuietStdout(const QuietStdout &) = delete;
	QuietStdout &operator=(const QuietStdout &) = delete;

private:
	std::ofstream m_null{"/dev/null"};
	std::streambuf *m_old;
};
