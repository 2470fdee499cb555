"""HeaderMap against a plain Python model of an ordered multi-map, under random operation sequences.

The sequences cross the map's internal thresholds (linear scan to hashed index, arena compaction
after many replacements), which is where an offset or link mistake would show.
"""

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from kestrun._kestrun import HeaderMap

NAMES = st.sampled_from([f"n{i}" for i in range(40)] + ["Host", "HOST", "x-A", "X-a"])
VALUES = st.one_of(st.binary(max_size=8).filter(lambda b: all(c >= 0x20 and c != 0x7F or c == 9 for c in b)),
                   st.just(b"v" * 3000))


class Model:
    """Entries in first-insertion order; delete moves the last entry into the hole."""

    def __init__(self):
        self.entries = []  # [name, [values]]

    def find(self, name):
        for i, (n, _) in enumerate(self.entries):
            if n == name:
                return i
        return None

    def add(self, name, value):
        i = self.find(name)
        if i is None:
            self.entries.append([name, [value]])
        else:
            self.entries[i][1].append(value)

    def set(self, name, value):
        i = self.find(name)
        if i is None:
            self.entries.append([name, [value]])
        else:
            self.entries[i][1] = [value]

    def delete(self, name):
        i = self.find(name)
        if i is None:
            return False
        last = self.entries.pop()
        if i < len(self.entries):
            self.entries[i] = last
        return True

    def items(self):
        return [(n, v) for n, vs in self.entries for v in vs]


class HeaderMapMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.map = HeaderMap()
        self.model = Model()

    @rule(name=NAMES, value=VALUES)
    def add(self, name, value):
        self.map.add(name, value)
        self.model.add(name.lower(), value)

    @rule(name=NAMES, value=VALUES)
    def set(self, name, value):
        self.map[name] = value
        self.model.set(name.lower(), value)

    @rule(name=NAMES)
    def delete(self, name):
        expected = self.model.delete(name.lower())
        try:
            del self.map[name]
            deleted = True
        except KeyError:
            deleted = False
        assert deleted == expected

    @rule(name=NAMES)
    def lookups(self, name):
        i = self.model.find(name.lower())
        values = [] if i is None else self.model.entries[i][1]
        assert self.map.get_all(name) == values
        assert self.map.get(name) == (values[0] if values else None)
        assert (name in self.map) == bool(values)

    @rule()
    def copy_is_equal(self):
        copy = HeaderMap(self.map)
        assert copy == self.map and copy.items() == self.map.items()
        rebuilt = HeaderMap(list(reversed(self.map.items())))
        # Entry order does not matter to equality; the order of values within a name does.
        assert (rebuilt == self.map) == all(vs == vs[::-1] for _, vs in self.model.entries)

    @invariant()
    def same_contents(self):
        assert self.map.items() == self.model.items()
        assert len(self.map) == len(self.model.items())
        assert self.map.keys() == [n for n, _ in self.model.entries]


HeaderMapMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=80, deadline=None)
TestHeaderMapModel = HeaderMapMachine.TestCase
