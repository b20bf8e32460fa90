from django.urls import path

from items import views

urlpatterns = [
    path("items/", views.item_list),
    path("items/<int:number>/", views.item_detail),
    path("boom/", views.boom),
]
