"""The syntax-tree sandbox: policing and compiling a 2000-line strategy, against the same
transformer written in plain Python over the same tree."""
import ast
import os
import re

from IPython.core.error import InputRejected

from harness import compare
from tavril.utils import transformer as sandbox

LINES = 2000

HEADER = '''import numpy as np
import math
from collections import defaultdict


def init(context):
    context.stocks = ["000001.XSHE", "600000.XSHG", "000300.XSHG"]
    context.weights = defaultdict(float)
    context.counter = 0
'''

BLOCK = '''

def handle_bar_{i}(context, bar_dict):
    """Rebalances group {i}."""
    prices = history_bars(context.stocks[{i} % len(context.stocks)], 20, "1d", "close")
    if prices is None or len(prices) < 20:
        return None
    short_avg = prices[-5:].mean()
    long_avg = np.mean(prices)
    position = context.portfolio.positions[context.stocks[0]]
    cash = context.portfolio.cash * 0.{i}
    for stock in context.stocks:
        bar = bar_dict[stock]
        if bar.is_trading and bar.close > bar.limit_up * 0.98:
            logger.info("near limit up: {{}}".format(stock))
            continue
        weight = context.weights.get(stock, 0.0)
        if short_avg > long_avg and position.quantity == 0:
            order_target_percent(stock, weight * cash / context.portfolio.total_value)
        elif short_avg < long_avg * 0.97 and position.quantity > 0:
            order_target_value(stock, 0)
    context.counter += 1
    values = [math.sqrt(x) * 2 for x in range(10) if x % 2]
    stats = {{"mean": long_avg, "short": short_avg, "n": len(values)}}
    while context.counter > 100:
        context.counter -= 100
    try:
        ratio = short_avg / long_avg
    except ZeroDivisionError:
        ratio = 1.0
    plot("ratio_{i}", ratio)
    return stats
'''


def strategy_source(lines=LINES):
    """A strategy of about `lines` lines that the sandbox lets through."""
    parts = [HEADER]
    count = HEADER.count("\n")
    i = 0
    while count < lines:
        block = BLOCK.format(i=i)
        parts.append(block)
        count += block.count("\n")
        i += 1
    return "".join(parts)


class PyTransformer(ast.NodeTransformer):
    """The sandbox's transformer as a Python programmer writes it."""

    def __init__(self):
        self._reset_dis()

    def _reset_dis(self, dis_import=sandbox.DIS_ALLOWED_IMPORT, dis_global=sandbox.DIS_ALLOWED_GLOBAL):
        self.DIS_ALLOWED_IMPORT = dis_import
        group = "(%s)" % "|".join(dis_import) if dis_import else "((?!))"
        self.DIS_ALLOWED_IMPORT_PATTERN = re.compile(r"(^|.*\.)%s(\.|$)" % group)
        self.DIS_ALLOWED_EXPR_PATTERN = re.compile(r"\'%s\'" % group)
        self.DIS_ALLOWED_GLOBAL = dis_global

    def __get_import_path(self, name):
        path = name.replace(".", "/")
        path += "/__init__.py" if os.path.isdir(path) else ".py"
        return path if os.path.isfile(path) else None

    def __dis_allowed(self, name):
        return bool(self.DIS_ALLOWED_IMPORT_PATTERN.match(name))

    def __dis_allowed_path(self, name):
        path = self.__get_import_path(name)
        if path:
            with open(path, "rb") as f:
                self.visit(ast.parse(f.read(), path))
        return False

    def __dis_allowed_global(self, name):
        return name in self.DIS_ALLOWED_GLOBAL or name in self.DIS_ALLOWED_IMPORT

    def visit(self, node):
        try:
            return super().visit(node)
        except Exception as e:
            raise InputRejected(e) from None

    def visit_Import(self, node, module=""):
        for alias in node.names:
            if self.__dis_allowed(alias.name):
                raise InputRejected("Cannot import %s" % alias.name)
            self.__dis_allowed_path(module + alias.name)
        return node

    def visit_ImportFrom(self, node):
        if self.__dis_allowed(node.module):
            raise InputRejected("Cannot import %s" % node.module)
        self.__dis_allowed_path(node.module)
        return self.visit_Import(node, module=node.module + ".")

    def visit_Name(self, node):
        if self.__dis_allowed_global(node.id):
            raise InputRejected("Cannot %s" % node.id)
        return node

    def visit_Attribute(self, node):
        found = self.DIS_ALLOWED_EXPR_PATTERN.search(ast.dump(node))
        if found:
            raise InputRejected("Cannot get attr %s" % found.group(1))
        self.generic_visit(node)
        return node


def py_ast_parse(code, police=PyTransformer()):
    return police.visit(ast.parse(code))


def figures():
    source = strategy_source()
    tree = ast.parse(source)
    sides = ({"police": sandbox.transformer.visit, "tree": tree, "ast_parse": sandbox.ast_parse,
              "source": source},
             {"police": PyTransformer().visit, "tree": tree, "ast_parse": py_ast_parse,
              "source": source})
    yield compare("transformer: police and compile a {}-line strategy's tree".format(LINES),
                  "compile(police(tree), 'strategy.py', 'exec')", *sides, target=0.8, rounds=7)
    yield compare("transformer: ast_parse of a {}-line strategy".format(LINES),
                  "ast_parse(source)", *sides, rounds=7)
