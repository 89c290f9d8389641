#include "bans.h"

#include "filesys.h"
#include "gamelimits.h"

#include <cerrno>
#include <cstring>

bool isPlayerNameBannable(const std::string &name)
{
	if (name.empty() || name.size() > PLAYERNAME_SIZE - 1)
		return false;
	for (unsigned char c : name) {
		if (c < 0x20 || c == 0x7f)
			return false;
	}
	return true;
}

std::set<std::string> parseBanList(const std::string &text)
{
	std::set<std::string> names;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(start, end - start);
		// A file edited on another system keeps its names.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (isPlayerNameBannable(line))
			names.insert(line);
		start = end + 1;
	}
	return names;
}

std::set<std::string> readNameFile(const std::string &path, std::optional<std::string> *error)
{
	std::vector<uint8_t> data;
	switch (fs::ReadRegularFile(path, data, BAN_FILE_SIZE_MAX)) {
	case fs::READ_OK:
		return parseBanList(std::string(data.begin(), data.end()));
	case fs::READ_MISSING:
		break;
	case fs::READ_NOT_FILE:
		*error = "not a regular file";
		break;
	case fs::READ_TOO_LONG:
		*error = "longer than " + std::to_string(BAN_FILE_SIZE_MAX) + " bytes";
		break;
	case fs::READ_FAILED:
		*error = strerror(errno);
		break;
	}
	return {};
}

BanList::BanList(const std::string &path) : m_path(path)
{
	m_names = readNameFile(path, &m_load_error);
}

OperatorList::OperatorList(const std::string &path)
{
	m_names = readNameFile(path, &m_load_error);
}

BanList::Change BanList::add(const std::string &name)
{
	if (contains(name))
		return {};
	std::set<std::string> names = m_names;
	names.insert(name);
	return write(std::move(names));
}

BanList::Change BanList::remove(const std::string &name)
{
	if (!contains(name))
		return {};
	std::set<std::string> names = m_names;
	names.erase(name);
	return write(std::move(names));
}

BanList::Change BanList::write(std::set<std::string> names)
{
	std::string text;
	for (const std::string &name : names)
		text += name + '\n';
	Change change;
	// A file that could not be read is not replaced: the operator's list
	// would be lost to the one name added now.
	if (m_load_error) {
		change.error = m_path + " could not be read (" + *m_load_error + "), so it is left alone";
		return change;
	}
	// Flushed before the rename, so that a power cut leaves the old list
	// or the new one, never an empty file.
	bool written = fs::WriteTempFile(m_path, text.data(), text.size());
	if (written && !fs::SyncPath(fs::TempPath(m_path))) {
		int saved = errno;
		fs::DiscardTempFile(m_path);
		errno = saved;
		written = false;
	}
	if (!written || !fs::CommitTempFile(m_path)) {
		change.error = m_path + ": " + strerror(errno);
		return change;
	}
	m_names = std::move(names);
	change.changed = true;
	return change;
}
