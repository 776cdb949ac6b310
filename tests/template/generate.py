#!/usr/bin/python3
"""Seeded generator of well-formed templates for the differential run against jinja2.

A case is a few chunks, each a small self-contained piece of template that exercises one
construct and is tagged with it ("filter:round", "method:str.center", "format:%", "loop", …),
plus variables as JSON. Case i of seed S depends on S and i only, so any slice of a run can be
made again alone.

    generate.py --seed 7 --count 5        prints cases 0..4 of seed 7
    generate.py --seed 7 --start 41 -n 1  prints case 41 alone

Constructs the engine leaves out on purpose are not generated: loader tags, recursive loops,
*/** call arguments, Markup (the filters that return it appear only outermost in a print), and
str.format's attribute and index fields. Nor is anything random (`random` sees one item,
`lipsum` only its length) or anything that prints an address (functions, methods).
"""
import argparse
import json
import random

INTS = [0, 1, -1, 2, 3, 5, 7, -7, 10, 13, 42, 100, 255, -256, 1000, 65535, 2**31 - 1, 2**31,
        2**32, 2**53, 2**53 + 1, 2**62, 2**63 - 1]
SMALL = [0, 1, 2, 3, 4, 5, -1, -2, 10]
FLOATS = [0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.1, 0.125, 1e-7, 1e16, 1e22, 123.456, 3.14159, 2.675,
          1e100, 1e300, 99.995, -0.5, 1234567.891]
STRS = ['', 'a', 'abc', 'Hello World', 'hello world foo', '  padded  ', 'a,b,,c', 'x-y_z',
        'ÄÖü straße', 'ǅ titled', 'tab\there', 'line1\nline2\n', '42', '-3.5', '3.0', '0x1A',
        'MiXeD CaSe', 'with {braces}', '<b>&"\'</b>', 'https://example.com/a b?x=1&y=2',
        'ﬁ ligature', '١٢٣', 'a.b.c', '  ', 'foo-bar baz_qux', 'İstanbul', 'ß', '10', 'x\r\ny',
        'café', 'aaa', 'one two three four five six seven eight nine ten eleven']
WORDS = ['apple', 'Banana', 'cherry', 'apple', 'date', 'Éclair', 'fig', '', 'b', 'B']
KINDS = ['a', 'b', 'A', 'c']
FILL = ['*', '-', '0', ' ', '_', 'é']

# Filters whose result is Markup in jinja2: only the outermost filter of a print.
MARKUP_FILTERS = {'e', 'escape', 'forceescape', 'safe', 'tojson', 'urlize', 'xmlattr'}
TESTS_NO_ARG = ['boolean', 'callable', 'defined', 'undefined', 'even', 'odd', 'false', 'true',
                'float', 'integer', 'iterable', 'lower', 'upper', 'mapping', 'none', 'number',
                'sequence', 'string', 'escaped']
TESTS_CMP = ['eq', 'equalto', 'ne', 'ge', 'gt', 'greaterthan', 'le', 'lt', 'lessthan', '==',
             '!=', '>', '>=', '<', '<=']
STR_METHODS = ['capitalize', 'casefold', 'center', 'count', 'encode', 'endswith', 'expandtabs',
               'find', 'format_map', 'index', 'isalnum', 'isalpha', 'isascii', 'isdecimal',
               'isdigit', 'isidentifier', 'islower', 'isnumeric', 'isprintable', 'isspace',
               'istitle', 'isupper', 'join', 'ljust', 'lower', 'lstrip', 'maketrans',
               'partition', 'removeprefix', 'removesuffix', 'replace', 'rfind', 'rindex',
               'rjust', 'rpartition', 'rsplit', 'rstrip', 'split', 'splitlines', 'startswith',
               'strip', 'swapcase', 'title', 'translate', 'upper', 'zfill']
LIST_METHODS = ['append', 'clear', 'copy', 'count', 'extend', 'index', 'insert', 'pop', 'remove',
                'reverse', 'sort']
DICT_METHODS = ['clear', 'copy', 'fromkeys', 'get', 'items', 'keys', 'pop', 'popitem',
                'setdefault', 'update', 'values']


def s_lit(s):
    """A jinja2 string literal of s."""
    out = s.replace('\\', '\\\\').replace("'", "\\'").replace('\n', '\\n').replace('\t', '\\t')
    return "'" + out.replace('\r', '\\r') + "'"


def i_lit(v, rng):
    if v == -2**63:
        return '(-9223372036854775807 - 1)'
    if v < 0:
        return '(' + str(v) + ')' if rng.random() < 0.5 else str(v)
    r = rng.random()
    if r < 0.05 and v > 0:
        return hex(v)
    if r < 0.08 and v > 0:
        return oct(v)
    if r < 0.1 and v > 0:
        return bin(v)
    if r < 0.14 and v >= 1000:
        return f'{v:_}'
    return str(v)


def f_lit(v, rng):
    if v < 0 or (v == 0 and str(v).startswith('-')):
        return '(' + repr(v) + ')'
    r = rng.random()
    if r < 0.1 and v != 0:
        return f'{v:e}'.replace('+', '')
    return repr(v)


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.vars = self.make_vars()

    def pick(self, seq):
        return self.rng.choice(seq)

    def chance(self, p):
        return self.rng.random() < p

    # --- variables ---------------------------------------------------------------------------
    def make_vars(self):
        r = self.rng
        users = []
        for k in range(r.randint(0, 4)):
            u = {'name': r.choice(['ann', 'Bob', 'cy', 'Dee', 'éva', '']),
                 'kind': r.choice(KINDS)}
            if r.random() < 0.8:
                u['age'] = r.choice([31, 7, 7, 60, 0, -1])
            if r.random() < 0.5:
                u['tags'] = r.sample(['x', 'y', 'z'], r.randint(0, 3))
            users.append(u)
        keys = r.sample(['b', 'a', 'C', 'zeta', 'Alpha', 'x y', '1'], r.randint(0, 4))
        return {
            's': r.choice(STRS), 't': r.choice(STRS), 'n': r.choice(INTS + [-2**63]),
            'k': r.choice(SMALL), 'f': r.choice(FLOATS), 'flag': r.choice([True, False]),
            'nothing': None,
            'items': [r.choice(INTS[:12]) for _ in range(r.randint(0, 6))],
            'words': r.sample(WORDS, r.randint(0, len(WORDS))),
            'mixed': [r.choice([1, 2.5, True, 'x', None, 0]) for _ in range(r.randint(0, 4))],
            'users': users,
            'd': {key: r.choice(INTS[:10]) for key in keys},
            'cfg': {'name': 'app', 'ports': [80, 443], 'env': {'A': '1', 'B': ''},
                    'debug': r.choice([True, False])},
        }

    # --- typed expressions -------------------------------------------------------------------
    def e_int(self, d=1):
        c = self.rng.random()
        if c < 0.45 or d <= 0:
            return i_lit(self.pick(INTS + [-2**63]), self.rng)
        if c < 0.6:
            return self.pick(['n', 'k', '(items|length)', '(words|length)', '(s|length)'])
        if c < 0.75:
            return i_lit(self.pick(SMALL), self.rng)
        return f'({self.e_int(d - 1)} {self.pick(["+", "-", "*", "//", "%"])} {self.e_int(d - 1)})'

    def e_small(self):
        return self.pick([str(x) if x >= 0 else f'({x})' for x in SMALL] + ['k'])

    def e_float(self, d=1):
        c = self.rng.random()
        if c < 0.6 or d <= 0:
            return f_lit(self.pick(FLOATS), self.rng)
        if c < 0.75:
            return 'f'
        if c < 0.85:
            # Not constant: jinja2 would fold it into its code as a name `inf` and fail.
            return self.pick(["('nan'|float(k))", "('inf'|float(k))", "('-inf'|float(k))", "('1e400'|float(k))"])
        return f'({self.e_num(d - 1)} / {self.e_num(d - 1)})'

    def e_num(self, d=1):
        return self.e_int(d) if self.chance(0.55) else self.e_float(d)

    def e_str(self, d=1):
        c = self.rng.random()
        if c < 0.45 or d <= 0:
            return s_lit(self.pick(STRS))
        if c < 0.65:
            return self.pick(['s', 't', 'cfg.name', '(words|join(" "))', '(users|map(attribute="name")|join(","))'])
        if c < 0.8:
            return f'({self.e_str(d - 1)} ~ {self.e_any(d - 1)})'
        if c < 0.9:
            return f'({self.e_str(d - 1)}|{self.pick(["upper", "lower", "title", "trim", "capitalize", "string"])})'
        return f'({self.e_str(d - 1)} * {self.e_small()})'

    def e_list(self, d=1):
        c = self.rng.random()
        if c < 0.35 or d <= 0:
            n = self.rng.randint(0, 5)
            kind = self.rng.random()
            if kind < 0.4:
                elems = [i_lit(self.pick(INTS[:14]), self.rng) for _ in range(n)]
            elif kind < 0.7:
                elems = [s_lit(self.pick(WORDS)) for _ in range(n)]
            else:
                elems = [self.e_scalar(0) for _ in range(n)]
            return '[' + ', '.join(elems) + ']'
        if c < 0.7:
            return self.pick(['items', 'words', 'mixed', 'users', 'cfg.ports', '(d|list)',
                              '(users|map(attribute="name")|list)'])
        if c < 0.8:
            return f'(range({self.e_small()}, {self.pick(["5", "10", "-3", "k"])}{self.pick(["", ", 2", ", -1", ", 3"])})|list)'
        if c < 0.9:
            return f'({self.e_str(d - 1)}).split({self.pick(["", repr(","), repr(" "), repr("a")])})'
        return f'({self.e_list(d - 1)} + {self.e_list(d - 1)})'

    def e_dict(self, d=1):
        c = self.rng.random()
        if c < 0.4 or d <= 0:
            n = self.rng.randint(0, 4)
            keys = self.rng.sample(['a', 'b', 'B', 'name', 'x', 'zz', '1'], n)
            return '{' + ', '.join(f'{s_lit(k)}: {self.e_scalar(0)}' for k in keys) + '}'
        if c < 0.8:
            return self.pick(['d', 'cfg', 'cfg.env', '(users|first)'])
        return f'dict({", ".join(f"{k}={self.e_scalar(0)}" for k in self.rng.sample(["a", "b", "c", "name"], self.rng.randint(0, 3)))})'

    def e_scalar(self, d=1):
        c = self.rng.random()
        if c < 0.35:
            return self.e_int(d)
        if c < 0.55:
            return self.e_float(d)
        if c < 0.85:
            return self.e_str(d)
        return self.pick(['true', 'false', 'none', 'flag', 'nothing', 'undefined_name'])

    def e_any(self, d=1):
        c = self.rng.random()
        if c < 0.55:
            return self.e_scalar(d)
        if c < 0.8:
            return self.e_list(d)
        if c < 0.92:
            return self.e_dict(d)
        return self.pick(['(1, 2)', '(s,)', '()', '(1, "a", none)'])

    def e_seq(self, d=1):
        return self.e_list(d) if self.chance(0.7) else self.e_str(d)

    def e_test_args(self, name):
        if name == 'divisibleby':
            return f'({self.e_int()})' if self.chance(0.8) else f'({self.e_str(0)})'
        if name in TESTS_CMP or name == 'sameas':
            return f'({self.e_scalar(0)})'
        if name == 'in':
            return f'({self.e_seq()})'
        if name == 'filter':
            return f"({s_lit(self.pick(['upper', 'nope', 'round', 'map']))})"
        if name == 'test':
            return f"({s_lit(self.pick(['odd', 'nope', 'in', 'string']))})"
        return ''

    # --- chunks ------------------------------------------------------------------------------
    def chunk(self):
        makers = [
            (30, self.c_filter), (10, self.c_test), (14, self.c_method), (8, self.c_percent),
            (8, self.c_format), (5, self.c_slice), (7, self.c_arith), (6, self.c_loop),
            (4, self.c_macro), (3, self.c_call), (5, self.c_set), (3, self.c_whitespace),
            (3, self.c_blocks), (3, self.c_globals), (2, self.c_literal), (2, self.c_undefined),
        ]
        total = sum(w for w, _ in makers)
        x = self.rng.uniform(0, total)
        for w, make in makers:
            x -= w
            if x <= 0:
                return make()
        return makers[-1][1]()

    def c_filter(self):
        name = self.pick(list(FILTERS))
        value, args, post = FILTERS[name](self)
        expr = f'{value}|{name}{args}{post}'
        # Not on `reverse`, whose lazy result would print with its address.
        if name not in MARKUP_FILTERS and name != 'reverse' and self.chance(0.1):
            expr = f'({expr})|string|length' if self.chance(0.5) else f'{expr} is string'
        return f'filter:{name}', '{{ ' + expr + ' }}'

    def c_test(self):
        name = self.pick(TESTS_NO_ARG + TESTS_CMP + ['divisibleby', 'sameas', 'in', 'filter', 'test'])
        subject = self.e_any() if name not in ('divisibleby', 'even', 'odd') else self.pick([self.e_int(), self.e_num(), self.e_any()])
        args = self.e_test_args(name)
        form = self.rng.random()
        neg = 'not ' if self.chance(0.2) else ''
        if not name.isidentifier():  # '==', '<', …: only by name, in select and reject
            form = 1
        if form < 0.5:
            return f'test:{name}', f'{{{{ {subject} is {neg}{name}{args} }}}}'
        if form < 0.7 and args and args.startswith('(') and name.isidentifier():
            return f'test:{name}', f'{{{{ {subject} is {neg}{name} {args[1:-1]} }}}}'
        if form < 0.85:
            return f'test:{name}', f'{{% if {subject} is {neg}{name}{args} %}}yes{{% else %}}no{{% endif %}}'
        sel = self.pick(['select', 'reject'])
        extra = (', ' + args[1:-1]) if args else ''
        return f'test:{name}', f'{{{{ {self.e_list()}|{sel}({s_lit(name)}{extra})|list }}}}'

    def c_method(self):
        kind = self.rng.random()
        if kind < 0.6:
            name = self.pick(STR_METHODS)
            return f'method:str.{name}', '{{ ' + STR_METHOD_ARGS(self, name) + ' }}'
        if kind < 0.8:
            name = self.pick(LIST_METHODS)
            lst = self.e_list(0)
            call = LIST_METHOD_ARGS(self, name)
            return f'method:list.{name}', f'{{% set l = {lst} %}}{{{{ l.{call} }}}}|{{{{ l }}}}'
        name = self.pick(DICT_METHODS)
        call = DICT_METHOD_ARGS(self, name)
        dct = self.e_dict(0)
        if name == 'fromkeys':
            return f'method:dict.{name}', f'{{{{ {dct}.{call} }}}}'
        return f'method:dict.{name}', f'{{% set m = {dct} %}}{{{{ m.{call} }}}}|{{{{ m }}}}'

    def c_percent(self):
        n = self.rng.randint(1, 3)
        specs, vals = [], []
        mapping = self.chance(0.15)
        for i in range(n):
            flags = ''.join(self.rng.sample('-+ 0#', self.rng.randint(0, 2)))
            width = self.pick(['', '', '5', '12', '*', '0', '1'])
            prec = self.pick(['', '', '.2', '.0', '.*', '.10', '.'])
            conv = self.pick('sdifeEgGxXocr%a')
            if mapping:
                width = width.replace('*', '')
                prec = prec.replace('*', '')
                key = f'k{i}'
                specs.append(f'%({key}){flags}{width}{prec}{conv}')
                vals.append(f'{s_lit(key)}: {self.fmt_value(conv)}')
                continue
            specs.append(f'%{flags}{width}{prec}{conv}')
            if width == '*':
                vals.append(self.pick(['3', '-4', '0', '10', 'k']))
            if prec == '.*':
                vals.append(self.pick(['2', '0', '-1', '5']))
            if conv != '%':
                vals.append(self.fmt_value(conv))
        text = self.pick(['', 'x=', '[']) + ' '.join(specs) + self.pick(['', ']', '!'])
        if mapping:
            rhs = '{' + ', '.join(vals) + '}'
        elif len(vals) == 1 and self.chance(0.5):
            rhs = vals[0]
        else:
            rhs = '(' + ', '.join(vals) + (',)' if len(vals) == 1 else ')')
        if self.chance(0.2):
            return 'format:|format', f'{{{{ {s_lit(text)}|format({rhs[1:-1] if rhs.startswith("(") else rhs}) }}}}'
        return 'format:%', f'{{{{ {s_lit(text)} % {rhs} }}}}'

    def fmt_value(self, conv):
        if conv in 'dixXoc' and self.chance(0.7):
            return self.e_int(0) if self.chance(0.8) else self.pick(['true', '65', '1114112', '1.5'])
        if conv in 'feEgG' and self.chance(0.7):
            return self.e_num(0)
        return self.e_any(0)

    def c_format(self):
        auto = self.chance(0.6)
        n = self.rng.randint(1, 3)
        fields, args, kwargs = [], [], []
        for i in range(n):
            typ = self.pick(['', '', 's', 'd', 'f', 'F', 'e', 'E', 'g', 'G', 'x', 'X', 'o', 'b',
                             'c', '%', 'n'])
            numeric = typ not in ('', 's')
            wild = self.chance(0.15)  # any mix, to check that specs are refused as Python does
            fill = self.pick(FILL) if self.chance(0.2) else ''
            align = self.pick(['', '', '<', '>', '^'] + (['='] if numeric or wild else []))
            if fill and not align:
                align = '>'
            sign = self.pick(['', '', '+', '-', ' ']) if numeric or wild else ''
            alt = '#' if (numeric or wild) and self.chance(0.15) else ''
            zero = '0' if (numeric or wild) and self.chance(0.15) else ''
            width = self.pick(['', '', '8', '1', '15'])
            group = self.pick(['', '', '', ',', '_']) if (numeric and typ not in 'cn') or wild else ''
            prec = self.pick(['', '', '.2', '.0', '.5']) if typ not in 'dxXobcn' or wild else ''
            conv = self.pick(['', '', '!r', '!s', '!a']) if not numeric or wild else ''
            spec = f'{fill}{align}{sign}{alt}{zero}{width}{group}{prec}{typ}'
            if typ in 'dxXobc' and typ and not wild:
                value = self.e_int(0) if self.chance(0.9) else self.pick(['true', 'false'])
            elif numeric and not wild:
                value = self.e_num(0)
            else:
                value = self.fmt_value(typ or 's')
            if self.chance(0.2):
                ref = f'v{i}'
                kwargs.append(f'{ref}={value}')
            else:
                ref = '' if auto else str(i)
                args.append(value)
            fields.append('{' + ref + conv + (':' + spec if spec or self.chance(0.1) else '') + '}')
        if self.chance(0.03):
            fields.append('{}' if not auto else '{0}')  # mixing numbering is refused
        text = self.pick(['', '{{', 'a=']) + ' '.join(fields) + self.pick(['', '}}', '.'])
        allargs = ', '.join(args + kwargs)
        if kwargs and not args and self.chance(0.3):
            d = '{' + ', '.join(f"'{kv.split('=', 1)[0]}': {kv.split('=', 1)[1]}" for kv in kwargs) + '}'
            return 'format:.format', f'{{{{ {s_lit(text)}.format_map({d}) }}}}'
        return 'format:.format', f'{{{{ {s_lit(text)}.format({allargs}) }}}}'

    def c_slice(self):
        seq = self.e_seq()
        b = lambda: self.pick(['', '', i_lit(self.pick(INTS[:12] + [-3, -1, 2**63 - 1]), self.rng), 'k', '-k', 'none'])
        form = self.rng.random()
        if form < 0.3:
            sub = self.pick([i_lit(self.pick(SMALL + [-1, -5, 2**63 - 1]), self.rng), 'k', '-1'])
        elif form < 0.6:
            sub = f'{b()}:{b()}'
        elif form < 0.95:
            sub = f'{b()}:{b()}:{self.pick(["", "1", "2", "-1", "-2", "0", "3", "k"])}'
        else:
            sub = self.pick(['1, 2', '1, 2:5', ':, 1', '1:,'])
        return 'slice', f'{{{{ {seq}[{sub}] }}}}'

    def c_arith(self):
        op = self.pick(['+', '-', '*', '/', '//', '%', '**', '==', '!=', '<', '<=', '>', '>=',
                        '~', 'in', 'not in', 'and', 'or'])
        if op in ('in', 'not in'):
            a = self.e_scalar(0) if self.chance(0.85) else self.e_list(0)
            b = self.pick([self.e_seq(), self.e_dict(0)])
        elif op == '*' and self.chance(0.3):
            a, b = self.pick([self.e_str(0), self.e_list(0)]), self.e_int(0)
            if self.chance(0.5):
                a, b = self.pick(["''", '[]']), self.e_int(0)
        elif op == '**':
            a = self.e_num(0)
            b = self.pick(['0', '1', '2', '3', '-1', '0.5', '-2', '63', '64', '(-1)', '1000', 'k'])
        elif op in ('+',) and self.chance(0.3):
            a, b = self.e_seq(0), self.e_seq(0)
        elif op in ('==', '!=', '<', '<=', '>', '>=', '~', 'and', 'or') and self.chance(0.25):
            a, b = self.e_any(0), self.e_any(0)  # mixed types
        else:
            a, b = self.e_num(0), self.e_num(0)
        form = self.rng.random()
        if form < 0.1:
            return f'arith:{op}', f'{{{{ -({a} {op} {b}) }}}}'
        if form < 0.2:
            return f'arith:{op}', f'{{{{ {a} if {a} {op} {b} else {b} }}}}'
        if form < 0.3:
            return f'arith:{op}', f'{{{{ ({a} {op} {b})|round(2) }}}}'
        return f'arith:{op}', f'{{{{ {a} {op} {b} }}}}'

    def c_loop(self):
        attrs = ['loop.index', 'loop.index0', 'loop.revindex', 'loop.revindex0', 'loop.first',
                 'loop.last', 'loop.length', "loop.cycle('odd', 'even')", 'loop.previtem',
                 'loop.nextitem', 'loop.changed(x)', 'loop.depth', 'loop.depth0', 'x']
        body = ''.join('{{ ' + self.pick(attrs) + ' }},' for _ in range(self.rng.randint(1, 3)))
        seq = self.e_seq()
        cond = f' if {self.pick(["x", "not x", "x is string", "loop is defined", "x != 2"])}' if self.chance(0.25) else ''
        els = '{% else %}empty' if self.chance(0.3) else ''
        form = self.rng.random()
        if form < 0.15:
            return 'loop:items', f'{{% for key, x in {self.e_dict()}.items() %}}{{{{ key }}}}={{{{ x }}}} {body}{els}{{% endfor %}}'
        if form < 0.3:
            inner = '{% for y in ' + self.e_list(0) + ' %}{{ loop.index }}/{{ loop.depth }}:{{ y }} {% endfor %}'
            return 'loop:nested', f'{{% for x in {seq}{cond} %}}[{inner}{body}]{els}{{% endfor %}}'
        if form < 0.4:
            return 'loop:scope', f'{{% set x = 1 %}}{{% for x in {seq} %}}{{% set x = 5 %}}{{{{ x }}}}{{% endfor %}}{{{{ x }}}}'
        if form < 0.5:
            return 'loop:unpack', f'{{% for a, b in [[1, 2], (3, 4), "ab"] %}}{{{{ a }}}}-{{{{ b }}}};{{% endfor %}}'
        return 'loop', f'{{% for x in {seq}{cond} %}}{body}{els}{{% endfor %}}'

    def c_macro(self):
        params = self.pick(['a', 'a, b=2', "a, b='x', c=none", '', 'a=[1]'])
        body_bits = ['{{ a }}', '{{ b }}', '{{ varargs }}', '{{ kwargs }}', '{{ c }}',
                     '{{ m.name }}', '{{ m.arguments }}', '{{ caller is defined }}']
        body = ''.join(self.pick(body_bits) + ',' for _ in range(self.rng.randint(1, 3)))
        calls = []
        for _ in range(self.rng.randint(1, 2)):
            args = self.pick(['', '1', '1, 2', '1, 2, 3', 'a=4', '1, b=5', 'b=1, a=2', 'x=1',
                              '1, a=2', 'a=1, a=2', f'{self.e_scalar(0)}'])
            calls.append(f'{{{{ m({args}) }}}}')
        return 'macro', f'{{% macro m({params}) %}}{body}{{% endmacro %}}' + '|'.join(calls)

    def c_call(self):
        inner = self.pick(['[{{ caller() }}]', '{{ caller(1) }}', "{{ caller('a', b=2) }}",
                           '{% for i in range(2) %}{{ caller(i) }}{% endfor %}'])
        sig = self.pick(['', '(x)', '(x, b=3)', '(x=none)'])
        body = self.pick(['{{ x }}', 'body', '{{ x }}{{ b }}', '{{ x is defined }}'])
        return 'call', f'{{% macro m(n=1) %}}<{inner}>{{% endmacro %}}{{% call{sig} m() %}}{body}{{% endcall %}}'

    def c_set(self):
        form = self.rng.random()
        if form < 0.25:
            return 'set:namespace', ('{% set ns = namespace(total=0, seen=[]) %}{% for x in '
                                     + self.e_list(0) + ' %}{% set ns.total = ns.total + 1 %}'
                                     '{% set ns.last = x %}{% endfor %}{{ ns.total }} {{ ns.last }} {{ ns.seen }}')
        if form < 0.4:
            return 'set:block', f'{{% set x %}}A{{{{ {self.e_scalar(0)} }}}} {{% endset %}}[{{{{ x }}}}]{{{{ x|length }}}}'
        if form < 0.5:
            flt = self.pick(['upper', 'trim', 'title', 'length', 'wordcount', 'replace("A", "b")'])
            return 'set:block', f'{{% set x | {flt} %}} A{{{{ s }}}} b {{% endset %}}[{{{{ x }}}}]'
        if form < 0.6:
            return 'set:tuple', '{% set a, b = ' + self.pick(['1, 2', '[3, 4]', '"xy"', '(1, 2, 3)']) + ' %}{{ a }}{{ b }}'
        if form < 0.75:
            return 'set:scope', (f'{{% for i in [1] %}}{{{{ s }}}}{{% endfor %}}'
                                 f'{{% set s = {self.e_str(0)} %}}{{{{ s }}}}')
        if form < 0.85:
            return 'set:scope', (f'{{% set y = 1 %}}{{% if true %}}{{% set y = 2 %}}{{% endif %}}{{{{ y }}}}'
                                 f'{{% with y = 3 %}}{{{{ y }}}}{{% endwith %}}{{{{ y }}}}')
        return 'set', f'{{% set v = {self.e_any()} %}}{{{{ v }}}}|{{{{ v|string|length }}}}'

    def c_whitespace(self):
        def tag(inner):
            l = self.pick(['', '-', '+']) if inner.startswith('%') else self.pick(['', '-'])
            r = self.pick(['', '-', '+']) if inner.startswith('%') else self.pick(['', '-'])
            if inner.startswith('%'):
                return '{%' + l + inner[1:] + r + '%}'
            if inner.startswith('#'):
                return '{#' + self.pick(['', '-']) + inner[1:] + self.pick(['', '-']) + '#}'
            return '{{' + l + inner + r + '}}'
        ws = lambda: self.pick(['', ' ', '  ', '\n', ' \n ', '\n\n', '\t', '\r\n'])
        parts = [ws(), tag('% if true '), ws(), 'a', ws(), tag(' s '), ws(), tag('# note '), ws(),
                 tag('% for i in [1, 2] '), ws(), tag(' i '), ws(), tag('% endfor '), ws(),
                 tag('% endif '), ws()]
        if self.chance(0.3):
            parts += ['{% raw %}', ws(), '{{ not }}', ws(), '{%- endraw %}', ws()]
        return 'whitespace', ''.join(parts)

    def c_blocks(self):
        form = self.rng.random()
        if form < 0.3:
            flt = self.pick(['upper', 'trim', 'indent(2)', 'center(11)', 'replace("a", "b")', 'wordwrap(5)'])
            return 'block:filter', f'{{% filter {flt} %}} ab {{{{ s }}}} {{% endfilter %}}'
        if form < 0.6:
            return 'block:with', f'{{% with a = {self.e_scalar(0)}, b = {self.e_int(0)} %}}{{{{ a }}}}/{{{{ b }}}}{{% endwith %}}{{{{ a }}}}'
        return 'block:if', (f'{{% if {self.e_any(0)} %}}A{{% elif {self.e_any(0)} %}}B{{% else %}}C{{% endif %}}'
                            f'{{{{ "y" if {self.e_any(0)} }}}}')

    def c_globals(self):
        return 'globals', self.pick([
            f'{{{{ range({self.e_small()})|list }}}} {{{{ range({self.e_small()}, {self.e_small()}, {self.pick(["1", "2", "-1", "0"])})|list }}}}',
            f'{{{{ dict({self.pick(["a=1", "", "b=[1], a=none", "x=s"])}) }}}}',
            "{% set c = cycler('a', 'b', 'c') %}{{ c.next() }}{{ c.next() }}{{ c.current }}{% set _ = c.reset() %}{{ c.next() }}",
            "{% set j = joiner(" + self.pick(["", "'|'", "', '"]) + ") %}{% for x in " + self.e_list(0) + " %}{{ j() }}{{ x }}{% endfor %}",
            f"{{{{ namespace(a=1, b={self.e_scalar(0)}) }}}}",
            '{{ lipsum(0) }}|{{ lipsum(1, false)|length > 0 }}|{{ lipsum(2) is string }}',
            f'{{{{ range({self.e_int()})|length }}}}',
        ])

    def c_undefined(self):
        u = self.pick(['undefined_name', 'cfg.missing', "cfg['missing']", 'd.nope', 'users[99]',
                       'cfg.env.A.nope', "''.nope"])
        return 'undefined', '{{ ' + self.pick([
            f'{u}', f'{u} ~ "x"', f'{u} + 1', f'{u}|length', f'{u} is defined', f'{u}.deeper',
            f'{u}|default("d")', f'{u}|string', f'{u}|list', f'{u} == none', f'not {u}',
            f'{u}|upper', f'{u}|join(",")', f'{u}|first', f'{u} in [1]', f'1 in {u}',
            f'{u}|tojson', f'[{u}]|length', f'{u}()', f'{u}|int', f'{u}|trim',
        ]) + ' }}'

    def c_literal(self):
        return 'literal', '{{ ' + self.pick([
            "'\\x41\\u00e9\\U0001F600\\101\\n'", '1_000 + 0x_ff + 0o7 + 0b1', '1e3', '.5 if false else 2.',
            '"a" "b"', "'it''s'", '(1, 2) + (3,)', '[1, [2, [3]]]', '{"a": {"b": [1, 2.0]}}',
            '1 < 2 < 3', 'not 1 == 2', '-0.0', '1.0e-5', '12345678901234567890', '0.1 + 0.2',
            'true ~ none ~ 1.0', '~1' if False else '"x" ~ [1]', '"" ~ 1e16 ~ 1e-5 ~ 1e15',
            "'%' ~ '{}'", '10 // 3 ~ "/" ~ -10 // 3 ~ "/" ~ 10 % -3 ~ "/" ~ -7.5 % 2',
        ]) + ' }}'


def LIST_METHOD_ARGS(g, name):
    x = g.e_scalar(0)
    return {
        'append': f'append({x})', 'clear': 'clear()', 'copy': 'copy()', 'count': f'count({x})',
        'extend': f'extend({g.e_seq(0)})', 'index': g.pick([f'index({x})', f'index({x}, 1)', f'index({x}, 0, 2)']),
        'insert': f'insert({g.pick(["0", "-1", "99", "1"])}, {x})',
        'pop': g.pick(['pop()', 'pop(0)', 'pop(-1)', 'pop(99)']), 'remove': f'remove({x})',
        'reverse': 'reverse()', 'sort': g.pick(['sort()', 'sort(reverse=true)', 'sort(reverse=false)']),
    }[name]


def DICT_METHOD_ARGS(g, name):
    k = s_lit(g.pick(['a', 'b', 'name', 'missing', 'x']))
    return {
        'clear': 'clear()', 'copy': 'copy()', 'fromkeys': g.pick([f'fromkeys({g.e_seq(0)})', f'fromkeys({g.e_seq(0)}, 0)']),
        'get': g.pick([f'get({k})', f'get({k}, {g.e_scalar(0)})']), 'items': 'items()', 'keys': 'keys()',
        'pop': g.pick([f'pop({k})', f'pop({k}, 0)']), 'popitem': 'popitem()',
        'setdefault': g.pick([f'setdefault({k})', f'setdefault({k}, 5)']),
        'update': g.pick([f'update({g.e_dict(0)})', 'update(z=1)', 'update([["q", 1]])', f'update({g.e_dict(0)}, y=2)']),
        'values': 'values()',
    }[name]


def STR_METHOD_ARGS(g, name):
    s = g.e_str()
    sub = s_lit(g.pick(['a', 'l', '', 'o w', 'ß', ',', 'x']))
    num = lambda: g.pick([str(x) for x in [0, 1, 2, 3, 5, 10, 20]] + ['-1', '-3', 'k', 'none'])
    se = lambda: g.pick(['', f', {num()}', f', {num()}, {num()}'])
    width = lambda: g.pick(['0', '3', '12', '-2', 'k', '20'])
    args = {
        'center': f'{width()}' + g.pick(['', f", '{g.pick(FILL)}'"]),
        'ljust': f'{width()}' + g.pick(['', f", '{g.pick(FILL)}'"]),
        'rjust': f'{width()}' + g.pick(['', f", '{g.pick(FILL)}'"]),
        'count': sub + se(), 'find': sub + se(), 'rfind': sub + se(), 'index': sub + se(),
        'rindex': sub + se(), 'endswith': g.pick([sub, "('a', 'c')"]) + se(),
        'startswith': g.pick([sub, "('a', 'H')"]) + se(),
        'encode': g.pick(['', "'utf-8'"]), 'expandtabs': g.pick(['', '4', '0', '1']),
        'format_map': g.pick(['{}', "{'x': 1}", 'd']),
        'join': g.e_list(0), 'lstrip': g.pick(['', sub, 'none']), 'rstrip': g.pick(['', sub, 'none']),
        'strip': g.pick(['', sub, 'none', "' a'"]), 'maketrans': g.pick(["'ab', 'cd'", "{'a': 'x'}", "'ab', 'cd', 'e'"]),
        'partition': g.pick([sub, "' '"]), 'rpartition': g.pick([sub, "' '"]),
        'removeprefix': sub, 'removesuffix': sub,
        'replace': f'{sub}, {s_lit(g.pick(["", "X", "yy"]))}' + g.pick(['', ', 1', ', -1', ', 0']),
        'split': g.pick(['', sub, f'{sub}, 1', 'none, 1', "maxsplit=1", "' ', -1"]),
        'rsplit': g.pick(['', sub, f'{sub}, 1', 'none, 1', "maxsplit=1"]),
        'splitlines': g.pick(['', 'true', 'keepends=true']), 'zfill': width(),
        'translate': g.pick(["{97: 'A', 98: none}", "{}", "''.maketrans('abc', 'xyz')"]),
    }.get(name, '')
    return f'{s}.{name}({args})'


def _list_in(g):
    return g.e_list()


FILTERS = {
    'abs': lambda g: (g.e_num(), '', ''),
    'attr': lambda g: (g.e_any(0), f"({s_lit(g.pick(['real', 'imag', 'name', 'missing', 'numerator']))})", ''),
    'batch': lambda g: (g.e_list(), '(' + g.pick(['1', '2', '3', '0', '-1', 'k']) + g.pick(['', ', 0', ', none', ", 'x'"]) + ')', '|list'),
    'capitalize': lambda g: (g.e_str(), '', ''),
    'center': lambda g: (g.e_str(), g.pick(['', '(0)', '(20)', '(-3)', '(k)']), ''),
    'count': lambda g: (g.e_any(), '', ''),
    'd': lambda g: (g.pick(['undefined_name', 'nothing', "''", 's', 'cfg.missing']), g.pick(['', f'({g.e_scalar(0)})', f'({g.e_scalar(0)}, true)']), ''),
    'default': lambda g: (g.pick(['undefined_name', 'nothing', "''", 's', 'cfg.missing', '0']), g.pick(['', f'({g.e_scalar(0)})', f'({g.e_scalar(0)}, true)', f'({g.e_scalar(0)}, boolean=true)']), ''),
    'dictsort': lambda g: (g.e_dict(), g.pick(['', '(true)', "(by='value')", '(false, "value", true)', "(reverse=true)", "(by='x')"]), '|list'),
    'e': lambda g: (g.e_any(0), '', ''),
    'escape': lambda g: (g.e_str(), '', ''),
    'filesizeformat': lambda g: (g.e_num(), g.pick(['', '(true)', '(binary=false)']), ''),
    'first': lambda g: (g.e_any(), '', ''),
    'float': lambda g: (g.e_any(0), g.pick(['', '(1.5)', '(default="x")']), ''),
    'forceescape': lambda g: (g.e_str(), '', ''),
    'format': lambda g: (s_lit(g.pick(['%s', '%s-%s', '%d', '%(a)s', '%5.1f', '%%', 'x'])), g.pick(['()', f'({g.e_scalar(0)})', f'({g.e_scalar(0)}, {g.e_scalar(0)})', '(a=1)']), ''),
    'groupby': lambda g: (g.pick(['users', '[{"k": 1}, {"k": 2}, {"k": 1}]', '[[1, 2], [1, 3], [0, 1]]']),
                          g.pick(['("kind")', '("age")', '("missing")', '(0)', '("kind", default="z")', '("kind", case_sensitive=true)', '("name")']),
                          g.pick(['|map(attribute="grouper")|list', '|map(attribute="list")|map("length")|list', '|list'])),
    'indent': lambda g: (g.pick([g.e_str(), "'a\\nb\\n\\nc'", "'x\\n  y\\n'"]), g.pick(['', '(2)', '(2, true)', "('> ')", '(4, true, true)', '(first=true, blank=true)']), ''),
    'int': lambda g: (g.e_any(0), g.pick(['', '(7)', '(0, 16)', '(base=2)', "(default='x')", '(0, 0)', '(0, 8)']), ''),
    'items': lambda g: (g.pick([g.e_dict(), 'undefined_name', 'nothing']), '', '|list'),
    'join': lambda g: (g.e_seq(), g.pick(['', "(', ')", "('-', 'name')", "(attribute='name')", '(1)']), ''),
    'last': lambda g: (g.e_any(), '', ''),
    'length': lambda g: (g.e_any(), '', ''),
    'list': lambda g: (g.e_any(), '', ''),
    'lower': lambda g: (g.e_str(), '', ''),
    'map': lambda g: (g.pick([g.e_list(), 'users', 'nothing', '0', "''"]), g.pick(["('upper')", "('int')", "('default', 'x')", "(attribute='name')", "(attribute='age', default=0)", "('string')", "('round', 1)", "('length')", "(attribute='tags.0')", "(attribute=0)"]), '|list'),
    'max': lambda g: (g.e_seq(), g.pick(['', '(true)', "(attribute='age')", "(attribute='missing')"]), ''),
    'min': lambda g: (g.e_seq(), g.pick(['', '(true)', "(attribute='age')", "(case_sensitive=false)", "(attribute='missing')"]), ''),
    'pprint': lambda g: (g.e_any(), '', ''),
    'random': lambda g: (g.pick(['[5]', "'a'", '[none]', '(1,)']), '', ''),
    'reject': lambda g: (g.pick([g.e_list(), 'nothing', "''", '0']), g.pick(['', "('odd')", "('none')", "('in', [1, 2])", "('ge', 3)", "('string')", "('divisibleby', 2)"]), '|list'),
    'rejectattr': lambda g: (g.pick(['users', 'nothing', 'false']), g.pick(["('age')", "('age', 'odd')", "('kind', 'eq', 'a')", "('missing')", "('tags')", "('age', 'gt', 10)"]), '|list'),
    'replace': lambda g: (g.e_str(), g.pick(["('a', 'b')", "('', '-')", "('l', 'L', 1)", "('o', '', 0)", "(' ', '_', -1)"]), ''),
    'reverse': lambda g: (g.e_any(), '', g.pick(['', '|list'])),
    'round': lambda g: (g.e_num(), g.pick(['', '(0)', '(1)', '(2)', "(1, 'ceil')", "(0, 'floor')", "(method='ceil')", '(-1)', "(2, 'common')", "(1, 'bogus')"]), ''),
    'safe': lambda g: (g.e_any(0), '', ''),
    'select': lambda g: (g.pick([g.e_list(), 'nothing', "''", '0', 'false']), g.pick(['', "('odd')", "('string')", "('defined')", "('in', 'abc')", "('lt', 5)", "('number')", "('sameas', 1)"]), '|list'),
    'selectattr': lambda g: (g.pick(['users', 'nothing', "''"]), g.pick(["('age')", "('age', 'even')", "('kind', 'eq', 'a')", "('name', 'in', ['ann', 'cy'])", "('missing', 'undefined')", "('tags')"]), '|list'),
    'slice': lambda g: (g.e_list(), g.pick(['(1)', '(2)', '(3)', '(2, 0)', "(4, 'x')", '(k)']), '|list'),
    'sort': lambda g: (g.e_seq(), g.pick(['', '(true)', '(false, true)', "(attribute='age')", "(attribute='name,age')", "(attribute='missing')", "(reverse=true, attribute='kind')"]), ''),
    'string': lambda g: (g.e_any(), '', ''),
    'striptags': lambda g: (g.pick([g.e_str(), "'<p>a  <b>b</b>\\n c</p>'", "'a &amp; b &lt;'", "'<!-- x --> y'"]), '', ''),
    'sum': lambda g: (g.pick([g.e_list(), 'users', 'items']), g.pick(['', "(attribute='age')", '(start=10)', '(start=0.5)', "(attribute='missing')"]), ''),
    'title': lambda g: (g.e_str(), '', ''),
    'tojson': lambda g: (g.e_any(), g.pick(['', '', '(2)', '(indent=1)']), ''),
    'trim': lambda g: (g.e_str(), g.pick(['', "('a')", "(' .')", '(none)']), ''),
    'truncate': lambda g: (g.e_str(), g.pick(['', '(5)', '(5, true)', "(8, false, '…')", '(3, leeway=0)', "(10, true, '', 2)", '(0)']), ''),
    'unique': lambda g: (g.e_seq(), g.pick(['', '(true)', "(attribute='kind')", "(attribute='missing')"]), '|list'),
    'upper': lambda g: (g.e_str(), '', ''),
    'urlencode': lambda g: (g.pick([g.e_str(), g.e_dict(0), '[("a", 1), ("b c", "&")]', '1']), '', ''),
    'urlize': lambda g: (g.pick([g.e_str(), "'see https://x.org/a and www.y.com or a@b.co.'", "'(http://e.com/p.)'"]), g.pick(['', '(10)', '(nofollow=true)', "(target='_blank')", "(rel='x')"]), ''),
    'wordcount': lambda g: (g.e_str(), '', ''),
    'wordwrap': lambda g: (g.pick([g.e_str(), "'aaaa bbbb-cccc dddddddddddddd e'", "'x\\ny  z'"]), g.pick(['', '(5)', '(5, false)', "(6, true, '|')", '(4, break_on_hyphens=false)', '(1)']), ''),
    'xmlattr': lambda g: (g.pick([g.e_dict(0), "{'a': 1, 'b': none, 'c': '<x>'}", "{}"]), g.pick(['', '(false)']), ''),
}


def join(chunks):
    """The template of a case's chunks."""
    return '\n'.join(text for _, text in chunks)


def generate(seed, index):
    """Case `index` of `seed`: ([(tag, text), …], vars)."""
    rng = random.Random(f'{seed}:{index}')
    g = Gen(rng)
    chunks = [g.chunk() for _ in range(rng.choice([1, 1, 1, 2, 2, 3]))]
    return chunks, g.vars


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--seed', default='1')
    ap.add_argument('--start', type=int, default=0)
    ap.add_argument('-n', '--count', type=int, default=10)
    args = ap.parse_args()
    for i in range(args.start, args.start + args.count):
        chunks, variables = generate(args.seed, i)
        print(f'=== {args.seed}:{i} ' + ' '.join(tag for tag, _ in chunks))
        print(join(chunks))
        print('--- ' + json.dumps(variables, ensure_ascii=False))


if __name__ == '__main__':
    main()
