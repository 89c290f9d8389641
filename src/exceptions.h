#pragma once
// The exception classes of the whole system. Several of them are normal
// signals of control flow rather than faults (see each class). Thrown and
// caught on every thread.

#include <exception>
#include <string>

class BaseException : public std::exception
{
public:
	explicit BaseException(const std::string &s) : m_s(s) {}
	const char *what() const noexcept override { return m_s.c_str(); }

protected:
	std::string m_s;
};

#define CUBEHOLM_EXCEPTION(name, base)                                         \
	class name : public base                                                   \
	{                                                                          \
	public:                                                                    \
		explicit name(const std::string &s) : base(s) {}                      \
	};

CUBEHOLM_EXCEPTION(AlreadyExistsException, BaseException)
// The block is not here yet; it has been requested and arrives later.
CUBEHOLM_EXCEPTION(AsyncQueuedException, BaseException)
CUBEHOLM_EXCEPTION(ClientNotReadyException, BaseException)
CUBEHOLM_EXCEPTION(FileNotGoodException, BaseException)
CUBEHOLM_EXCEPTION(InvalidFilenameException, BaseException)
CUBEHOLM_EXCEPTION(LoadError, BaseException)
// The map directory cannot be created, opened or locked; the message says
// which and why.
CUBEHOLM_EXCEPTION(MapDirectoryError, BaseException)
CUBEHOLM_EXCEPTION(ResolveError, BaseException)
CUBEHOLM_EXCEPTION(SendFailedException, BaseException)
CUBEHOLM_EXCEPTION(SerializationError, BaseException)
CUBEHOLM_EXCEPTION(SocketException, BaseException)
CUBEHOLM_EXCEPTION(VersionMismatchException, BaseException)

namespace con
{
CUBEHOLM_EXCEPTION(ConnectionException, BaseException)
} // namespace con

#undef CUBEHOLM_EXCEPTION

class TargetInexistentException : public std::exception
{
public:
	const char *what() const noexcept override
	{
		return "Somebody tried to refer to something that doesn't exist.";
	}
};
