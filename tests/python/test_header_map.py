import threading

import pytest

from kestrun._kestrun import HeaderMap

NAME_ERROR = "invalid header name: invalid HTTP header name"
VALUE_ERROR = "invalid header value: failed to parse header value"


def test_names_fold_to_lowercase_and_values_are_bytes():
    m = HeaderMap([("Content-Type", "text/html")])
    assert m.keys() == ["content-type"]
    assert m.get("CONTENT-TYPE") == b"text/html"
    assert m.get(b"content-TYPE") == b"text/html"
    assert m["Content-type"] == b"text/html"
    assert m.get("missing") is None
    sentinel = object()
    assert m.get("missing", sentinel) is sentinel
    assert m.get("missing", default=5) == 5


def test_iteration_groups_values_by_first_insertion():
    m = HeaderMap([("a", "1"), ("b", "2"), ("A", "3")])
    assert m.items() == [("a", b"1"), ("a", b"3"), ("b", b"2")]
    assert m.raw_items() == [(b"a", b"1"), (b"a", b"3"), (b"b", b"2")]
    assert m.values() == [b"1", b"3", b"2"]
    assert m.get_all("A") == [b"1", b"3"] and m.get_all("zz") == []
    assert len(m) == 3 and list(m) == ["a", "b"]


@pytest.mark.parametrize("init, items", [
    (None, []),
    ({"X": "1", "x": b"2"}, [("x", b"1"), ("x", b"2")]),
    ([["a", "1"], ("b", b"\xe9")], [("a", b"1"), ("b", b"\xe9")]),
    ((p for p in [("a", "\u00e9")]), [("a", "\u00e9".encode())]),
])
def test_construction(init, items):
    assert HeaderMap(init).items() == items


def test_construction_copies_another_map():
    src = HeaderMap([("a", "1")])
    copy = HeaderMap(src)
    src.add("a", "2")
    assert copy.items() == [("a", b"1")]


@pytest.mark.parametrize("init, exc", [
    ([("a",)], IndexError),
    ([1], TypeError),
    (5, TypeError),
    ([("a b", "1")], ValueError),
    ([("a", 1)], TypeError),
])
def test_construction_errors_propagate_unchanged(init, exc):
    with pytest.raises(exc):
        HeaderMap(init)


@pytest.mark.parametrize("name", ["a b", "a:b", "\u00e9", "", b"", "x" * 65536, b"a\x00"])
def test_invalid_names(name):
    m = HeaderMap()
    with pytest.raises(ValueError, match=NAME_ERROR):
        m.add(name, "v")
    with pytest.raises(ValueError, match=NAME_ERROR):
        m.get(name)
    assert name not in m


def test_longest_name_is_accepted():
    m = HeaderMap()
    m.add("x" * 65535, "v")
    assert m["X" * 65535] == b"v"


@pytest.mark.parametrize("value", ["a\r\nb", "\x00", b"\x7f", "a\nb"])
def test_invalid_values(value):
    m = HeaderMap()
    with pytest.raises(ValueError, match=VALUE_ERROR):
        m.add("x", value)
    with pytest.raises(ValueError, match=VALUE_ERROR):
        m["x"] = value
    assert len(m) == 0


@pytest.mark.parametrize("value, stored", [("", b""), ("a\tb", b"a\tb"), (b"\xe9", b"\xe9"),
                                           ("\u00e9", b"\xc3\xa9")])
def test_accepted_values(value, stored):
    m = HeaderMap()
    m.add("x", value)
    assert m["x"] == stored


def test_type_errors():
    m = HeaderMap()
    with pytest.raises(TypeError, match="header name must be str or bytes") as info:
        m.get(1)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError, match="header value must be str or bytes"):
        m.add("a", 1)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="header name must be str or bytes"):
        m[1]  # type: ignore[index]
    with pytest.raises(TypeError):
        m.add("a", bytearray(b"x"))  # type: ignore[arg-type]
    assert 1 not in m and None not in m


def test_setitem_replaces_in_place_and_delete_moves_last_entry():
    m = HeaderMap([("a", "1"), ("b", "x"), ("a", "2"), ("a", "3"), ("c", "y")])
    m["A"] = "9"
    assert m.items() == [("a", b"9"), ("b", b"x"), ("c", b"y")]
    m["d"] = "new"
    assert m.keys() == ["a", "b", "c", "d"]
    del m["a"]
    assert m.keys() == ["d", "b", "c"]
    with pytest.raises(KeyError) as info:
        del m["A"]
    assert info.value.args == ("a",)
    with pytest.raises(KeyError) as info:
        m["Missing"]
    assert info.value.args == ("missing",)


def test_setdefault():
    m = HeaderMap([("a", "1")])
    assert m.setdefault("A", object()) == b"1"  # type: ignore[arg-type]  # value not examined when present
    assert m.setdefault("b", "2") == b"2"
    assert m.items() == [("a", b"1"), ("b", b"2")]
    with pytest.raises(ValueError, match=VALUE_ERROR):
        m.setdefault("c", "\n")
    assert "c" not in m


def test_equality():
    a = HeaderMap([("a", "1"), ("b", "2"), ("a", "3")])
    b = HeaderMap([("b", "2"), ("a", "1"), ("a", "3")])
    c = HeaderMap([("b", "2"), ("a", "3"), ("a", "1")])
    assert a == a and a == b and not (a != b)
    assert a != c  # order of values within a name matters
    assert HeaderMap() != {} and not (HeaderMap() == [])
    assert HeaderMap([("a", "1")]) != HeaderMap([("a", "1"), ("b", "")])
    with pytest.raises(TypeError):
        a < b  # type: ignore[operator]
    with pytest.raises(TypeError):
        hash(a)


def test_repr():
    assert repr(HeaderMap()) == "HeaderMap([])"
    assert repr(HeaderMap([("A", "1")])) == "HeaderMap([('a', b'1')])"


def test_iteration_is_a_snapshot():
    m = HeaderMap([("a", "1"), ("b", "2")])
    seen = []
    for name in m:
        seen.append(name)
        m.add("z" + name, "x")
    assert seen == ["a", "b"]


def test_many_names_grow_the_index_until_full():
    m = HeaderMap()
    added = 0
    with pytest.raises(ValueError, match="header map is full") as info:
        for i in range(40000):
            m.add(f"h{i}", "v")
            added += 1
    assert "32768" in str(info.value)
    assert added >= 1024 and len(m) == added
    assert m[f"h{added - 1}"] == b"v" and m.get(f"h{added}") is None
    m.add("h0", "again")  # an existing name still takes values
    assert m.get_all("h0") == [b"v", b"again"]


def test_large_map_delete_and_lookup():
    m = HeaderMap((f"n{i}", str(i)) for i in range(200))
    for i in range(0, 200, 2):
        del m[f"n{i}"]
    assert len(m) == 100
    assert all(m[f"n{i}"] == str(i).encode() for i in range(1, 200, 2))
    assert all(f"n{i}" not in m for i in range(0, 200, 2))


def test_threads_hammering_one_map_leave_it_consistent():
    m = HeaderMap()
    rounds = 300

    def worker(t):
        for i in range(rounds):
            m.add(f"t{t}", str(i))
            m.get(f"t{t}")
            m[f"s{t}"] = str(i)
            m.items()
            m.add("shared", "x")
            if i % 10 == 0:
                try:
                    del m["shared"]
                except KeyError:
                    pass
            m == HeaderMap(m)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for t in range(6):
        assert m.get_all(f"t{t}") == [str(i).encode() for i in range(rounds)]
        assert m[f"s{t}"] == str(rounds - 1).encode()
    assert len(m) == sum(len(m.get_all(k)) for k in m.keys())


def test_equality_from_two_threads_in_opposite_order_does_not_deadlock():
    a = HeaderMap([("x", "1")])
    b = HeaderMap([("x", "1")])
    results = []

    def compare(left, right):
        for _ in range(5000):
            results.append(left == right)

    threads = [threading.Thread(target=compare, args=pair) for pair in [(a, b), (b, a)] * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    assert all(results) and len(results) == 20000


def test_no_leaks(no_leak):
    def op():
        m = HeaderMap([("a", "1"), ("B", b"2")])
        m.add("a", "3")
        m.items(), m.raw_items(), m.values(), m.keys(), repr(m), list(m)
        m["c"] = "x"
        m.setdefault("d", "y")
        del m["a"]
        m == HeaderMap(m)
        try:
            m["zz"]
        except KeyError:
            pass
        try:
            m.add("bad name", "x")
        except ValueError:
            pass
    no_leak(op)
