#!/usr/bin/python3
"""Hostile templates aimed at strings, dicts, constant folding and the text-shaping filters,
rendered by qm's engine and by jinja2, with every difference grouped and reported.

    hostile.py --tool build/tests/template_batch --seed 7 --count 20000 --jobs 3 \
        --report hostile.md [--area strings,dicts,keys,fold,shape]

Case i of a seed and area is the same in any run (--show i prints it). Independent of
generate.py: its cases build texts of mixed scripts (combining marks, astral characters, case
mappings that change the length), key dicts by equal texts made different ways, pop and
update dicts while reading them, fold constant expressions jinja2 works out at compile time,
and feed tag soup to striptags, indent and wordwrap. Runs both engines as differential.py
does, and puts mismatches the engine's README leaves out under its exclusions.
"""
import argparse
import collections
import json
import multiprocessing
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential as D  # noqa: E402

# Texts with the awkward parts of Unicode: case mappings that grow (ß, ﬁ, ŉ, ΐ), titlecase
# digraphs (ǅ), a final sigma, combining marks, astral letters with case (Deseret), dotted and
# dotless i, Cherokee, no-break and zero-width spaces, Python's extra line breaks.
WORDS = [
    'abc', 'Hello World', 'hello', '', ' ', 'a', 'Z', 'x y', 'it\'s', 'a-b_c', '123', '3rd',
    'é', 'É', 'e\u0301', 'cafe\u0301', 'ß', 'STRASSE', 'ﬁne', 'ﬃ', 'ŉ', 'ΐ', 'ὒ', 'ᾳ', 'ᾼ',
    'ǅ', 'ǆ', 'Ǆ', 'ǈ', 'ΣΑΣ', 'ΌΣΟΣ Σ', 'σς', 'İstanbul', 'ı', 'i\u0307', 'և', 'Ꭰꭰ',
    '\U00010400\U00010428', '\U0001F600', 'a\U0001F600b', '\U0001D400', 'Ⅻⅻ', 'ǰ', 'ẞ',
    '\u00a0', '\u200b', 'x\u2028y', 'a\x1cb', '\x85', 'tab\there', 'nl\nx', 'cr\r\nx',
    'ÿ', 'Ÿ', 'ﬀ', 'ʼn', 'ǲ', 'Ω', 'Å', 'K', 'µ', 'ſ', '\u0345', 'Ⓐⓐ', 'ﾊﾟ', '한국어',
    'x\u0301\u0302y', 'ĳ', 'Ĳ', '\u1e9e', 'ꟶ', '\U0001E900', 'Ɐ', 'ɐ',
]
ASCII_WORDS = [w for w in WORDS if w.isascii()]


def lit(s):
    """A jinja2 string literal for s: raw characters, or escapes where both read them."""
    out = []
    for c in s:
        if c == "'":
            out.append("\\'")
        elif c == '\\':
            out.append('\\\\')
        elif c == '\n':
            out.append('\\n')
        elif c == '\r':
            out.append('\\r')
        elif c == '\t':
            out.append('\\t')
        elif ord(c) < 0x20 or ord(c) in (0x85, 0x2028, 0x2029):
            out.append('\\x%02x' % ord(c) if ord(c) < 0x100 else '\\u%04x' % ord(c))
        else:
            out.append(c)
    return "'" + ''.join(out) + "'"


def lit_escaped(s):
    """The same text written with \\u/\\U escapes for everything beyond ASCII."""
    out = []
    for c in s:
        o = ord(c)
        if c in "'\\":
            out.append('\\' + c)
        elif 0x20 <= o < 0x7f:
            out.append(c)
        elif o < 0x100:
            out.append('\\x%02x' % o)
        elif o < 0x10000:
            out.append('\\u%04x' % o)
        else:
            out.append('\\U%08x' % o)
    return "'" + ''.join(out) + "'"


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.vars = {}
        self.nvar = 0

    def pick(self, xs):
        return self.r.choice(xs)

    def word(self):
        return self.pick(WORDS) if self.r.random() < 0.8 else self.pick(ASCII_WORDS)

    def small(self):
        return self.pick([-3, -1, 0, 1, 2, 3, 5, 7, 10])

    def step(self):
        return self.pick([1, -1, 2, -2, 3, -3, 7, -7, 99, -99, 2**31, -2**31, 2**62,
                          -2**62, 9223372036854775807, -9223372036854775807])

    def index(self):
        return self.pick([None, 0, 1, 2, -1, -2, -3, 5, 100, -100, 2**40, -2**40,
                          9223372036854775807, -9223372036854775807])

    def var(self, value):
        name = f'v{self.nvar}'
        self.nvar += 1
        self.vars[name] = value
        return name

    # A text-valued expression: a literal, a variable, or a built one.
    def atom(self):
        w = self.word()
        k = self.r.random()
        if k < 0.45:
            return lit(w)
        if k < 0.6:
            return lit_escaped(w)
        if k < 0.8:
            return self.var(w)
        if k < 0.9:
            return f'({self.pick([1, -7, 0, 2**40])} ~ {lit(w)})'
        return f'({lit(w)}|string)'

    def build(self, depth=0):
        """An expression that builds a text from atoms."""
        if depth > 2 or self.r.random() < 0.15:
            return self.atom()
        b = lambda: self.build(depth + 1)  # noqa: E731
        a = lambda: self.atom()  # noqa: E731
        n = self.small()
        choices = [
            lambda: f'({b()} ~ {b()})',
            lambda: f'({b()} ~ {b()} ~ {a()})',
            lambda: f'({b()} + {a()})',
            lambda: f"('%s%s' % ({b()}, {a()}))",
            lambda: f"('%s' % {b()})",
            lambda: f"('%s' % ({b()},))",
            lambda: f"('%r' % ({b()},))",
            lambda: f"('%-6s|%6s' % ({b()}, {a()}))",
            lambda: f"('%.2s' % ({b()},))",
            lambda: f"('{{}}{{}}'.format({b()}, {a()}))",
            lambda: f"('{{:>7}}'.format({b()}))",
            lambda: f"('{{:*^9}}'.format({b()}))",
            lambda: f"('{{!r}}'.format({b()}))",
            lambda: f"('{{:.3}}'.format({b()}))",
            lambda: f"('%s-%s'|format({b()}, {a()}))",
            lambda: f'([{b()}, {a()}]|join)',
            lambda: f'([{b()}, {a()}, {a()}]|join({a()}))',
            lambda: f'({a()}.join([{b()}, {a()}]))',
            lambda: f'({b()} * {n})',
            lambda: f'({b()}|replace({a()}, {a()}))',
            lambda: f'({b()}.replace({a()}, {a()}, {n}))',
            lambda: f'({b()}|center({self.pick([0, 5, 11, 20])}))',
            lambda: f'({b()}.center({self.pick([0, 5, 11])}, {lit(self.pick(["*", "é", "😀"]))}))',
            lambda: f'({b()}.ljust({self.pick([0, 4, 9])}))',
            lambda: f'({b()}.rjust({self.pick([0, 4, 9])}, {lit(self.pick(["-", "ß"]))}))',
            lambda: f'({b()}.zfill({self.pick([0, 3, 8])}))',
            lambda: f'({b()}[{self.slice()}])',
            lambda: f'({b()}|reverse)',
            lambda: f'({b()}|upper)',
            lambda: f'({b()}.upper())',
            lambda: f'({b()}.lower())',
            lambda: f'({b()}|lower)',
            lambda: f'({b()}|title)',
            lambda: f'({b()}.title())',
            lambda: f'({b()}|capitalize)',
            lambda: f'({b()}.capitalize())',
            lambda: f'({b()}.swapcase())',
            lambda: f'({b()}.casefold())',
            lambda: f'({b()}|trim)',
            lambda: f'({b()}.strip({a()}))',
            lambda: f'({b()}.lstrip())',
            lambda: f'({b()}.rstrip({a()}))',
            lambda: f'({b()}|truncate({self.pick([3, 5, 9, 16])}, {self.pick(["true", "false"])}, {a()}, 0))',
            lambda: f'({b()}.expandtabs({self.pick([0, 1, 4])}))',
            lambda: f'({b()}.split({a()})|join({a()}))',
            lambda: f'({b()}.rsplit(none, 1)|join("/"))',
            lambda: f'({b()}.splitlines()|join("|"))',
            lambda: f'({b()}.partition({a()})|join)',
            lambda: f'({b()}|list|join)',
            lambda: f'({b()}|list|reverse|join)',
            lambda: f'({b()}|sort|join)',
            lambda: f'({b()}|unique|join)',
            lambda: f'({b()}|e)',
            lambda: f'({b()}|string)',
            lambda: f'({b()}|striptags)',
            lambda: f'({b()}|wordwrap({self.pick([1, 3, 8])}))',
            lambda: f'({b()}|indent({self.pick([1, 2])}))',
            lambda: f'({b()}|urlencode)',
            lambda: f'({b()}|tojson)',
        ]
        return self.pick(choices)()

    def slice(self):
        parts = [self.index(), self.index(), self.step() if self.r.random() < 0.8 else None]
        return ':'.join('' if p is None else str(p) for p in parts)

    def observe(self, r):
        a = self.atom
        i = self.index()
        i = 0 if i is None else i
        obs = [
            r, f'{r}|length', f'{r}|count', f'{r}[{self.slice()}]', f'{r}[::-1]',
            f'{r}[{i}]', f'{r}.upper()', f'{r}|upper', f'{r}.lower()', f'{r}.title()',
            f'{r}.swapcase()', f'{r}.capitalize()', f'{r}|capitalize', f'{r}.casefold()',
            f'{r}.isascii()', f'{r}.isupper()', f'{r}.islower()', f'{r}.istitle()',
            f'{r}.isalpha()', f'{r}.isalnum()', f'{r}.isspace()', f'{r}.isdigit()',
            f'{r}.isprintable()', f'{r}.isidentifier()',
            f'{r}.find({a()})', f'{r}.rfind({a()})', f'{r}.count({a()})', f'{a()} in {r}',
            f'{r}.startswith({a()})', f'{r}.endswith({a()})', f'{r}|list|length',
            f'{r}|first', f'{r}|last', f'{r}|wordcount', f'{r}|reverse|reverse == {r}',
            f'{r}.center({self.pick([3, 12])})', f'{r}|pprint', f'{r}|e|length',
            f'{r}|string|length', f'{r}.replace({a()}, "")|length', f'{r}|min', f'{r}|max',
            f'({r}|list|join) == {r}', f'{{{r}: 1}}[{r} ~ ""]', f'({r}.upper()|length)',
            f'{r}.index({a()})', f'{r}.rindex({a()})', f'{r}.split()|length',
            f'{r}[{i}:][::-1]|length', f'{r}|tojson',
            f'{r}.title()|length', f'{r}.lower()|length',
        ]
        return self.pick(obs)

    def case_strings(self):
        out = []
        for _ in range(self.r.randint(1, 3)):
            kind = self.r.random()
            if kind < 0.5:
                out.append('{{ ' + self.observe(self.build()) + ' }}|')
            elif kind < 0.8:
                # grown in a loop, then read
                n = self.pick([0, 1, 3, 7, 20])
                piece = self.pick([self.atom(), 'i', 'loop.index', f'({self.atom()} ~ i)',
                                   f'"%s" % {self.atom()}', f'{self.atom()}[::-1]'])
                op = self.pick(['ns.s ~ {p}', 'ns.s + ({p}|string)', '"%s%s" % (ns.s, {p})',
                                '"{{}}{{}}".format(ns.s, {p})', '[ns.s, {p}]|join',
                                '({p}|string) ~ ns.s', 'ns.s ~ {p} ~ ns.s[:3]'])
                out.append('{% set ns = namespace(s=' + self.atom() + ') %}'
                           '{% for i in range(' + str(n) + ') %}{% set ns.s = ' +
                           op.format(p=piece) + ' %}{% endfor %}{{ ' + self.observe('ns.s') +
                           ' }}|')
            else:
                out.append('{% set r = ' + self.build() + ' %}{{ ' + self.observe('r') +
                           ' }}|{{ ' + self.observe('r') + ' }}|')
        return ''.join(out)

    # The same text made several ways.
    def same_text(self, w):
        i = self.r.randint(0, len(w))
        left, right = w[:i], w[i:]
        ways = [
            lit(w), lit_escaped(w), self.var(w), f'({lit(left)} ~ {lit(right)})',
            f'({lit(left)} + {self.var(right)})', f"('%s' % {lit(w)})",
            f"('{{}}'.format({lit(w)}))", f'([{lit(left)}, {lit(right)}]|join)',
            f'({lit(w[::-1])}[::-1])', f'({lit("x" + w)}[1:])', f'(({lit(w)} ~ "  ")|trim)' if w == w.strip() else lit(w),
            f"('%s%s' % ({lit(left)}, {lit(right)}))", f'({lit(w)}|list|join)',
            f'({lit(w)}|string)', f'({lit(w * 2)}[:{len(w)}])' if w else "''",
            f'({lit(w)} * 1)', f'({lit(w)}[:])',
        ]
        return self.pick(ways)

    def case_keys(self):
        ws = [self.word() for _ in range(self.r.randint(1, 4))]
        nums = ['1', '1.0', 'true', '0', 'false', '0.0', '-0.0', '2', 'none']
        keys = []
        for _ in range(self.r.randint(2, 8)):
            if self.r.random() < 0.75:
                keys.append(self.same_text(self.pick(ws)))
            else:
                keys.append(self.pick(nums))
        uses = [
            '{% set d = {} %}{% for k in [' + ', '.join(keys) + '] %}'
            '{% set _ = d.update({k: loop.index}) %}{% endfor %}{{ d }}|{{ d|length }}',
            '{{ [' + ', '.join(keys) + ']|unique|list }}',
            '{{ [' + ', '.join(keys) + ']|unique(true)|list }}',
            '{% set d = {' + ', '.join(f'{k}: {i}' for i, k in enumerate(keys)) + '} %}'
            '{{ d }}|{{ d[' + self.pick(keys) + '] }}|{{ ' + self.pick(keys) + ' in d }}',
            '{% set d = dict.fromkeys([' + ', '.join(keys) + '], 0) %}{{ d }}',
            '{{ [' + ', '.join(f'{{"k": {k}, "i": {i}}}' for i, k in enumerate(keys)) +
            ']|groupby("k")|list }}',
            '{{ [' + ', '.join(keys) + ']|sort|list }}' if all(k not in nums for k in keys)
            else '{{ [' + ', '.join(keys) + ']|length }}',
            '{{ ' + keys[0] + ' == ' + keys[-1] + ' }}|{{ [' + keys[0] + '] == [' + keys[-1] +
            '] }}',
            '{% set d = {} %}{% for k in [' + ', '.join(keys) + '] %}'
            '{% set _ = d.setdefault(k, []).append(loop.index) %}{% endfor %}{{ d }}',
            '{{ [' + ', '.join(keys) + ']|count }}|{{ (' + ', '.join(keys) + ',)|unique|list|length }}',
            '{% set d = {' + ', '.join(f'{k}: {i}' for i, k in enumerate(keys)) + '} %}'
            '{{ d.pop(' + self.pick(keys) + ') }}|{{ d }}|{{ d.get(' + self.pick(keys) + ', "-") }}',
        ]
        return self.pick(uses)

    def dkey(self):
        if self.r.random() < 0.5:
            return lit(self.pick(['a', 'b', 'c', 'é', 'k1', 'k2', 'k3', 'k10', '', 'ß']))
        if self.r.random() < 0.5:
            return str(self.r.randint(-3, 20))
        return self.same_text(self.pick(['a', 'b', 'é', 'k1', 'k2']))

    def dict_op(self, d):
        k = self.dkey
        ops = [
            f'{{{{ {d}.pop({k()}, "-") }}}}',
            f'{{{{ {d}.pop({k()}) }}}}',
            f'{{{{ {d}.popitem() }}}}',
            f'{{% set _ = {d}.update({{{k()}: {self.small()}, {k()}: "x"}}) %}}',
            f'{{% set _ = {d}.update([({k()}, 1), ({k()}, 2)]) %}}',
            f'{{% set _ = {d}.update(k1=7, zz=8) %}}',
            f'{{{{ {d}.setdefault({k()}, {self.small()}) }}}}',
            f'{{{{ {d}.setdefault({k()}) }}}}',
            f'{{{{ {d}.get({k()}) }}}}',
            f'{{{{ {k()} in {d} }}}}',
            f'{{{{ {d}|length }}}}',
            f'{{{{ {d}.items()|list }}}}',
            f'{{{{ {d}|list }}}}',
            f'{{{{ {d}.values()|list }}}}',
            f'{{{{ {d} }}}}',
            f'{{{{ {d}|length }}}}',
            f'{{{{ {d} == {d}.copy() }}}}',
            f'{{{{ {d}[{k()}] }}}}',
            f'{{% for x in {d}|list %}}{{% if loop.index is odd %}}{{{{ {d}.pop(x) }}}}{{% endif %}}{{% endfor %}}',
            f'{{% for x in range({self.pick([1, 5, 20, 40])}) %}}{{% set _ = {d}.update({{x: x}}) %}}{{% endfor %}}',
            f'{{% for x in range({self.pick([3, 10, 30])}) %}}{{% set _ = {d}.pop(x, 0) %}}{{% endfor %}}',
            f'{{% for x in range({self.pick([2, 6, 25])}) %}}{{{{ {d}.popitem() if {d} else "" }}}}{{% endfor %}}',
            f'{{% for k, v in {d}.items() %}}{{{{ k }}}}={{{{ v }}}},{{% endfor %}}',
            f'{{% for k in {d} %}}{{{{ k }}}}{{{{ {d}.pop(k) }}}}{{% endfor %}}',
            f'{{% for k in {d} %}}{{% set _ = {d}.update({{k: 0}}) %}}{{% endfor %}}{{{{ {d} }}}}',
            f'{{% for k in {d} %}}{{{{ {d}.pop(k) }}}}{{{{ {d}.setdefault(k ~ "x", 1) }}}}{{% endfor %}}',
            f'{{% for k, v in {d}.items() %}}{{% if loop.first %}}{{{{ {d}.pop(k) }}}}{{% endif %}}{{% endfor %}}',
            f'{{% for v in {d}.values() %}}{{% if loop.last %}}{{{{ {d}.popitem() }}}}{{% endif %}}{{% endfor %}}',
            f'{{% set _ = {d}.clear() %}}',
            f'{{{{ {d}.keys()|sort|list if {d}|list|map("string")|list == {d}|list else {d}|length }}}}',
            f'{{{{ {d}|tojson if false else {d}|pprint }}}}',
            f'{{{{ {d}|items|list }}}}',
            f'{{{{ dict({d}, extra=1) }}}}',
            f'{{{{ {d}.copy() == {d} }}}}',
        ]
        return self.pick(ops)

    def case_dicts(self):
        n = self.pick([0, 1, 3, 7, 8, 9, 12, 20])
        keys = []
        for _ in range(n):
            keys.append(self.dkey())
        init = '{' + ', '.join(f'{k}: {i}' for i, k in enumerate(keys)) + '}'
        parts = ['{% set d = ' + init + ' %}']
        for _ in range(self.r.randint(2, 12)):
            parts.append(self.dict_op('d') + '|')
        parts.append('{{ d.items()|list }}')
        return ''.join(parts)

    # Constant expressions jinja2 works out when it compiles.
    def const(self, depth=0):
        leaves = ['0', '1', '2', '-2', '3', '-1', '0.0', '-0.0', '2.5', '-2.5', '1e308', '1e-320',
                  "'ab'", "'é'", "''", '[1, 2]', '[]', '(1,)', "{'a': 1}", 'true', 'false',
                  'none', '9223372036854775807', '(1e308 * 10)', '(-1e308 * 10)',
                  '((1e308 * 10) - (1e308 * 10))', 'nothing', '"-3"', '"3.5"', '-9.0',
                  "'a,b'", '[3, 1, 2]', '[-1]', '((-2))']
        if depth > 2 or self.r.random() < 0.3:
            return self.pick(leaves)
        c = lambda: self.const(depth + 1)  # noqa: E731
        ops = ['+', '-', '*', '/', '//', '%', '**', '~', 'and', 'or', '==', '!=', '<', '>=',
               'in', 'not in']
        filters = ['abs', 'int', 'float', 'string', 'length', 'first', 'last', 'list', 'sum',
                   'min', 'max', 'round', 'round(1)', 'round(0, "floor")', 'upper', 'trim',
                   'reverse', 'sort', 'unique', 'join', 'join("-")', 'default(7)', 'int(0, 16)',
                   'batch(0)', 'batch(2)|list', 'slice(0)', 'wordwrap(0)', 'center(5)',
                   'format(1)', 'replace("a", "b")', 'count', 'capitalize', 'tojson', 'pprint',
                   'dictsort', 'items|list', 'attr("x")', 'truncate(1)', 'indent(2)', 'e',
                   'urlencode', 'filesizeformat', 'string|length', 'sum(start=1)', 'float(nan)',
                   'wordcount', 'striptags', 'title', 'lower', 'unique|list', 'groupby(0)|list',
                   'int("x")', 'round(1, "bad")', 'xmlattr', 'string']
        tests = ['number', 'string', 'defined', 'undefined', 'odd', 'even', 'divisibleby(0)',
                 'divisibleby(2)', 'integer', 'float', 'iterable', 'sequence', 'none',
                 'sameas(1)', 'eq(1)', 'in([1])', 'lower', 'mapping', 'boolean', 'true']
        k = self.r.random()
        if k < 0.45:
            return f'({c()} {self.pick(ops)} {c()})'
        if k < 0.55:
            return f'(-{c()})' if self.r.random() < 0.5 else f'(not {c()})'
        if k < 0.8:
            return f'({c()}|{self.pick(filters)})'
        if k < 0.9:
            return f'({c()} is {self.pick(["", "not "])}{self.pick(tests)})'
        if k < 0.95:
            return f'({c()} if {c()} else {c()})'
        sub = self.pick(['0', '-1', '1:', '::-1', 'nothing', "'a'"])
        return f'({c()}[{sub}])'

    def case_fold(self):
        e = self.const()
        k = self.pick(['1', '2', '3', '0', '-1', '0.5', "'s'", '[1]'])
        ctx = self.pick([
            '{{ E }}', '{% set x = E %}{{ x }}', '{% if E %}y{% else %}n{% endif %}',
            '{{ E ~ k }}', '{{ (E) ** k }}', '{{ (E) ** 2 }}', '{{ E if false else 1 }}',
            '{% if false %}{{ E }}{% endif %}ok', '{{ [E, k] }}', '{{ (E)|string }}',
            '{{ k ** (E) }}', '{{ (E) * k }}', '{{ (E) + k }}', '{% for x in [E] %}{{ x }}{% endfor %}',
            '{{ E is defined }}', '{{ (E, k) }}', '{{ {"a": E} }}', '{% set x = [E] %}{{ x }}',
            '{{ -(E) ** k }}', '{{ (E) ** (E) }}', '{{ k and E }}', '{{ false and E }}',
            '{{ true or E }}', '{% macro m(a=E) %}{{ a }}{% endmacro %}{{ m() }}',
            '{{ (E)|abs ** k }}', '{{ ((E) ** k)|string }}',
        ])
        return '{% set k = ' + k + ' %}' + ctx.replace('E', e)

    # Tag soup, entities and long lines for the filters that stream.
    def soup(self):
        frags = ['<', '>', '<a href="x>y">', '<b>', '</b>', '<!-- c -->', '<!--', '-->',
                 '<b', '<!-- <b> -->', '<a title=\'>\'>', '&amp;', '&lt;', '&#65;', '&#x41;',
                 '&nbsp;', '&bogus;', '&', '&#0;', '&#xD800;', '&#1114112;', '&AElig;',
                 '&amp', '  ', ' ', '\n', '\t', '\r\n', '\r', 'word', 'é', 'ß', 'e\u0301',
                 'longwordxxxxxxxxxxxxxxxxxx', '\u00a0', '\u2028', '\x0b', '\x0c', '\x1c',
                 '\x85', 'a-b-c', 'x--y', '\U0001F600', '<br/>', '< b>', '<3', 'a<b>c',
                 '<script>x</script>', '<<b>>', '<!>', '<?x?>', '\n\n', ' \n ',
                 'word' * 30, '-' * 25, 'Mr. Smith.  Go', '\u3000', 'ǅ']
        return ''.join(self.pick(frags) for _ in range(self.r.randint(0, 14)))

    def case_shape(self):
        s = self.soup()
        src = self.var(s) if self.r.random() < 0.6 else lit(s)
        w = self.pick([1, 2, 3, 5, 8, 13, 79])
        fs = [
            'striptags', 'striptags|length', 'indent', f'indent({self.pick([0, 2, 4])})',
            f'indent({self.pick([1, 3])}, true)', f'indent(2, true, true)',
            f'indent(2, blank=true)', "indent('> ')", "indent('', true)",
            f'wordwrap({w})', f'wordwrap({w}, false)', f'wordwrap({w}, true, "|")',
            f'wordwrap({w}, break_on_hyphens=false)', f'wordwrap({w}, false, "\\n", false)',
            'wordcount', 'trim', f'truncate({w})', f'truncate({w}, true, "")',
            'center(30)', 'title', 'capitalize', 'e', 'striptags|wordwrap(10)',
            'striptags|indent(2)', 'wordwrap(5)|indent(3, true)', 'urlencode', 'lower',
        ]
        ms = ['splitlines()', 'splitlines(true)', 'split()', 'split(none, 2)', 'split("\\n")',
              'rsplit(none, 1)', 'expandtabs()', 'expandtabs(3)', 'strip()', 'title()',
              'swapcase()', 'upper()', 'partition("<")', 'rpartition("&")']
        if self.r.random() < 0.7:
            return '{{ ' + src + '|' + self.pick(fs) + ' }}'
        return '{{ ' + src + '.' + self.pick(ms) + ' }}'


    # Long needles (found by a different search than short ones) in texts of mixed widths.
    def case_search(self):
        unit = self.pick(['ab', 'é', 'aé', '\U0001F600x', 'abc' * 5, 'e\u0301', 'ß' * 3, 'a'])
        hay = ''.join(self.pick([unit, 'x', 'é', 'Zz', unit * 3]) for _ in range(self.r.randint(1, 60)))
        if self.r.random() < 0.7 and hay:
            i = self.r.randint(0, len(hay) - 1)
            needle = hay[i:i + self.r.randint(1, 300)]
        else:
            needle = self.pick([unit * self.r.randint(1, 80), 'x' * self.r.randint(1, 40), 'é' * 20])
        if self.r.random() < 0.3:
            needle = needle[:-1] + self.pick(['x', 'é', 'q'])
        h = self.var(hay)
        n = self.var(needle) if self.r.random() < 0.6 else lit(needle)
        if self.r.random() < 0.3:
            h = f'({h} ~ "")'
        a = self.pick([0, 1, -1, 5, -20, 50, 2**40, -2**40])
        b = self.pick([None, 0, 3, -1, 100, 2**40])
        se = f', {a}' + ('' if b is None else f', {b}')
        m = self.pick([
            f'{h}.find({n})', f'{h}.rfind({n})', f'{h}.count({n})', f'{n} in {h}',
            f'{h}.find({n}{se})', f'{h}.rfind({n}{se})', f'{h}.count({n}{se})',
            f'{h}.index({n})', f'{h}.rindex({n}{se})', f'{h}.replace({n}, "#")',
            f'{h}.replace({n}, "é", {self.pick([0, 1, 2, -1])})', f'{h}|replace({n}, "")|length',
            f'{h}.split({n})|length', f'{h}.rsplit({n}, 1)', f'{h}.partition({n})|map("length")|list',
            f'{h}.rpartition({n})|map("length")|list', f'{h}.startswith({n}{se})',
            f'{h}.endswith({n}{se})', f'{h}.split({n}, 2)|map("length")|list',
            f'({h} * 3).count({n})', f'({h} * 2).rfind({n}, 1)',
        ])
        return '{{ ' + m + ' }}'

    # Many operations on one dict, interpreted from a list of them.
    def case_storm(self):
        keys = [self.r.randint(0, 30) for _ in range(12)] + [self.pick(['a', 'b', 'é', 'k1', 'k2', 'ß', 'k' * 20]) for _ in range(8)]
        ops = []
        for _ in range(self.r.randint(10, 300)):
            ops.append([self.r.choice([0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7]), self.r.choice(keys), self.r.randint(0, 9)])
        v = self.var(ops)
        key = self.pick(['o[1]', 'o[1]', '(o[1] ~ "") if o[1] is string else o[1]', '(o[1]|string)[:] if o[1] is string else o[1] * 1'])
        return ('{% set d = {} %}{% for o in ' + v + ' %}{% set k = ' + key + ' %}'
                '{% if o[0] == 0 %}{% set _ = d.update({k: o[2]}) %}'
                '{% elif o[0] == 1 %}{{ d.pop(k, "-") }}'
                '{% elif o[0] == 2 %}{{ d.popitem() if d else "" }}'
                '{% elif o[0] == 3 %}{{ d.setdefault(k, o[2]) }}'
                '{% elif o[0] == 4 %}{{ d.get(k) }}'
                '{% elif o[0] == 5 %}{{ d|length }}{{ d|list }}'
                '{% elif o[0] == 6 %}{{ k in d }}'
                '{% else %}{{ d == dict(d.items()|list) }}{% endif %},{% endfor %}{{ d }}')


AREAS = {
    'search': Gen.case_search, 'storm': Gen.case_storm,
    'strings': Gen.case_strings, 'keys': Gen.case_keys, 'dicts': Gen.case_dicts,
    'fold': Gen.case_fold, 'shape': Gen.case_shape,
}


def generate(seed, area, i):
    g = Gen(random.Random(f'{seed}/{area}/{i}'))
    return AREAS[area](g), g.vars


class W:
    tool = None
    args = None


def _init(args):
    W.args = args
    W.tool = D.Tool(args.tool, args.timeout, args.tool_memory_mb)
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    sys.setrecursionlimit(1000)


def run_slice(job):
    area, start, stop = job
    a = W.args
    cases = [generate(a.seed, area, i) for i in range(start, stop)]
    qs = W.tool.render_many(cases)
    out = []
    for i, (src, vs), q in zip(range(start, stop), cases, qs):
        j = D.render_jinja(src, vs, a.timeout)
        kind = D.outcome_kind(q, j)
        if kind is None:
            out.append(None)
            continue
        ex = D.excluded(src, q, j, vs)
        out.append((area, i, src, vs, q, j, kind, ex))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', required=True)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--count', type=int, default=1000, help='cases per area')
    ap.add_argument('--start', type=int, default=0)
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--area', default=','.join(AREAS))
    ap.add_argument('--timeout', type=float, default=10)
    ap.add_argument('--tool-memory-mb', type=int, default=4096)
    ap.add_argument('--report', default=None)
    ap.add_argument('--dump', default=None, help='every mismatch as JSON lines')
    ap.add_argument('--show', type=int, default=None)
    args = ap.parse_args()
    areas = args.area.split(',')
    if args.show is not None:
        for area in areas:
            src, vs = generate(args.seed, area, args.show)
            print(f'{area} {args.show}: {src!r} {json.dumps(vs, ensure_ascii=False)}')
        return 0
    jobs = []
    for area in areas:
        for s in range(args.start, args.start + args.count, 50):
            jobs.append((area, s, min(s + 50, args.start + args.count)))
    t0 = time.monotonic()
    kinds = collections.defaultdict(list)
    done = collections.Counter()
    dump = open(args.dump, 'w') if args.dump else None
    with multiprocessing.Pool(args.jobs, _init, (args,)) as pool:
        for res in pool.imap_unordered(run_slice, jobs):
            for r in res:
                if r is None:
                    continue
                area, i, src, vs, q, j, kind, ex = r
                key = (area, ex or kind)
                kinds[key].append((len(src), i, src, vs, q, j))
                done[('excluded' if ex else 'mismatch', area)] += 1
                if dump:
                    dump.write(json.dumps(dict(area=area, i=i, src=src, vars=vs, qm=q, jinja=j,
                                               kind=kind, excluded=ex), ensure_ascii=False) + '\n')
    elapsed = time.monotonic() - t0
    lines = [f'# hostile.py seed {args.seed}, cases {args.start}..{args.start + args.count} '
             f'of {", ".join(areas)}, {elapsed:.0f} s', '']
    for (area, kind), cs in sorted(kinds.items()):
        cs.sort()
        n, i, src, vs, q, j = cs[0]
        lines.append(f'## {area}: {kind} ({len(cs)})')
        lines.append(f'case {i}: `{src!r}` vars {json.dumps(vs, ensure_ascii=False)}')
        lines.append(f'- qm: {q!r}')
        lines.append(f'- jinja2: {j!r}')
        lines.append('')
    text = '\n'.join(lines)
    if args.report:
        with open(args.report, 'w') as f:
            f.write(text)
    print(text)
    bad = [k for k in kinds if not k[1] in D.EXCLUSIONS]
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
