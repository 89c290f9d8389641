#pragma once
// Lines of progress for an operator who waits on a long piece of work (a
// backup, an export, a map picture). Any thread; one object per piece.

#include "types.h"

#include <ostream>

// Prints "<what>: N% (done of total unit)" each time another tenth of the
// work is done, when the work is large enough for an operator to wait.
class ProgressLines
{
public:
	ProgressLines(std::ostream &out, const char *what, const char *unit, u64 total, u64 min_total)
		: m_out(out), m_what(what), m_unit(unit), m_total(total), m_shown(total >= min_total)
	{
	}
	void update(u64 done)
	{
		if (!m_shown || m_total == 0)
			return;
		u64 tenth = done * 10 / m_total;
		if (tenth <= m_tenth || tenth >= 10)
			return;
		m_tenth = tenth;
		m_out << m_what << ": " << tenth * 10 << "% (" << done << " of " << m_total << " " << m_unit
				<< ")" << std::endl;
	}

private:
	std::ostream &m_out;
	const char *m_what;
	const char *m_unit;
	u64 m_total;
	bool m_shown;
	u64 m_tenth = 0;
};
