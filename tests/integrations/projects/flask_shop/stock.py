"""The shop's stock: items by number, with their prices in cents."""

ITEMS = {1: ("kettle", 3000), 2: ("teapot", 2500)}


def find(number):
    found = ITEMS.get(number)
    return None if found is None else {"name": found[0], "price": found[1] / 100}


def add(name, price):
    number = len(ITEMS) + 1
    ITEMS[number] = (name, price * 100)
    return number


def total_price():
    return sum(cents for _, cents in ITEMS.values()) / 100


def echo(name):
    return name
