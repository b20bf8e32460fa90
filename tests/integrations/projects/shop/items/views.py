from django.http import Http404, JsonResponse

from items import catalogue


def item_list(request):
    if request.method == "POST":
        number = catalogue.add(request.POST["name"], int(request.POST["price"]))
        return JsonResponse({"number": number}, status=201)
    return JsonResponse({"items": sorted(catalogue.ITEMS), "total": catalogue.total_price()})


def item_detail(request, number):
    item = catalogue.find(number)
    if item is None:
        raise Http404("no such item")
    return JsonResponse(item)


def boom(request):
    raise RuntimeError("the kitchen is on fire")
