window.TARVIX_REACH = [
"customers",
"order_items",
"orders",
"products"
];
