#pragma once
// The names an operator has banned, kept in a small text file in the
// world's directory: one name a line, in UTF-8 as typed, without the line
// end. A name is refused exactly as written; names are not protected, so a
// ban is an operator's tool, not a security boundary. No lock of its own:
// the server keeps it under its environment mutex.

#include <optional>
#include <set>
#include <string>
#include <vector>

// The file's name inside the world's directory.
const char BAN_FILE_NAME[] = "bans.txt";
// A longer file is not read: no operator bans a million names.
const size_t BAN_FILE_SIZE_MAX = 1 << 20;

// The names of a ban file's text: lines without their "\r\n" or "\n", empty
// lines and lines that cannot be a player's name (too long, or holding a
// control character) left out.
std::set<std::string> parseBanList(const std::string &text);
// Whether a player could be called so: 1 to PLAYERNAME_SIZE - 1 bytes, no
// control characters. The same test decides what parseBanList keeps.
bool isPlayerNameBannable(const std::string &name);

// The names of the file at path, read as a ban file is; a missing file is
// no names, and any other failure no names with *error saying why.
std::set<std::string> readNameFile(const std::string &path, std::optional<std::string> *error);

class BanList
{
public:
	// Reads the file at path; a missing one is no bans. Any other failure
	// leaves the list empty and says why in loadError.
	explicit BanList(const std::string &path);

	bool contains(const std::string &name) const { return m_names.count(name) != 0; }
	const std::set<std::string> &names() const { return m_names; }
	const std::optional<std::string> &loadError() const { return m_load_error; }

	// Adds or removes a name and writes the file again, whole, through a
	// temporary. Nothing when the name is (not) there already: false in
	// changed. On a failed write the list stays as it was and error says
	// why.
	struct Change
	{
		bool changed = false;
		std::optional<std::string> error;
	};
	Change add(const std::string &name);
	Change remove(const std::string &name);

private:
	Change write(std::set<std::string> names);

	std::string m_path;
	std::set<std::string> m_names;
	std::optional<std::string> m_load_error;
};

// The names of the players who may run the console's commands from chat,
// one a line as in the ban file, written by the server's owner and read at
// start. Names are not protected until accounts make them so.
const char OPERATOR_FILE_NAME[] = "operators.txt";

class OperatorList
{
public:
	explicit OperatorList(const std::string &path);

	bool contains(const std::string &name) const { return m_names.count(name) != 0; }
	const std::optional<std::string> &loadError() const { return m_load_error; }

private:
	std::set<std::string> m_names;
	std::optional<std::string> m_load_error;
};
